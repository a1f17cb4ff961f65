/*
 * Turns a host into an endpoint and a connected socket. locate takes a written-out address as it
 * stands and otherwise resolves through a channel, so a caller's within() can drop the wait.
 * connect races four staggered attempts in a parallel group whose condition cancels the rest once
 * one connects, then tunes the winner. Each attempt opens its socket through connect_marked.
 * ignore_broken_pipe installs its SIGPIPE handler once per process.
 */
#include "net.h"

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "budget.h"
#include "byte_order.h"
#include "ipv4.h"
#include "platform/socket_tuning.h"

#ifndef _WIN32
#include <signal.h>

#include <mutex>
#endif

// GCC 12 pairs the coroutine frames that co_spawn makes inline here with the
// wrong allocation function and warns about Asio's own frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace net {

namespace {

// Must match the four start() calls in connect and its static_assert.
constexpr int kAttempts = 4;
// Attempt i waits i times this: 0, 250, 500 and 750 ms.
constexpr std::chrono::milliseconds kAttemptStagger{250};
constexpr int kKeepAliveIdleSeconds = 30;
constexpr int kKeepAliveIntervalSeconds = 10;

// Errors come back as tuple values instead of exceptions.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// One connection attempt; default-constructible so that it can travel
// through a parallel group. A cancelled attempt ends by an exception, which
// the group hands back like any other failure.
struct Attempt {
  std::optional<tcp::socket> socket;
  std::string error;
};

// The group stops the other attempts as soon as one has connected.
struct FirstConnected {
  asio::cancellation_type_t operator()(const std::exception_ptr& e, const Attempt& a) const {
    // A failed attempt has no socket and returns none, so the others keep going.
    return !e && a.socket ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

asio::awaitable<Attempt> attempt(asio::any_io_executor io, tcp::endpoint endpoint,
                                 std::chrono::milliseconds delay) {
  if (delay.count() > 0) {
    asio::steady_timer timer(io, delay);
    auto [ec] = co_await timer.async_wait(kNoThrow);
    // A cancelled wait ends here with an error text and no socket.
    if (ec) co_return Attempt{std::nullopt, ec.message()};
  }
  tcp::socket socket(io);
  if (auto ec = co_await connect_marked(socket, endpoint)) co_return Attempt{std::nullopt, ec.message()};
  co_return Attempt{std::move(socket), {}};
}

// The text of a std::exception, else empty; connect replaces an empty text with a generic one.
std::string text_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return {};
  }
}

using Answer = tcp::resolver::results_type;

// getaddrinfo blocks on the resolver's own thread; the answer comes back
// through a channel so that a caller's time limit can abandon the wait.
asio::awaitable<std::optional<Answer>> resolve(std::string host, std::uint16_t port) {
  auto io = co_await asio::this_coro::executor;
  using Channel = asio::experimental::concurrent_channel<void(std::error_code, Answer)>;
  // Shared between the coroutine and the completion handler, so the resolver and channel outlive a
  // caller that abandoned the wait.
  struct Lookup {
    // Capacity 1 lets the handler's try_send succeed with no receiver waiting.
    explicit Lookup(const asio::any_io_executor& io) : resolver(io), channel(io, 1) {}
    tcp::resolver resolver;
    Channel channel;
  };
  auto lookup = std::make_shared<Lookup>(io);
  // No address_configured flag: on a machine with loopback only it would
  // hide every IPv4 answer.
  lookup->resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                 [lookup](std::error_code ec, Answer answer) {
                                   // try_send never blocks the resolver thread; an unreceived
                                   // answer is dropped with the Lookup.
                                   lookup->channel.try_send(ec, std::move(answer));
                                 });
  auto [ec, answer] = co_await lookup->channel.async_receive(kNoThrow);
  // An empty answer counts as failure, so locate can take begin() without checking.
  if (ec || answer.empty()) co_return std::nullopt;
  co_return answer;
}

}  // namespace

asio::awaitable<std::error_code> connect_marked(tcp::socket& socket, const tcp::endpoint& endpoint) {
  std::error_code ec;
  // Closes any earlier socket so the same object can be connected again; the close error is
  // discarded.
  if (socket.is_open()) socket.close(ec);
  socket.open(endpoint.protocol(), ec);
  if (ec) co_return budget::noting_shortage(ec);
  platform::mark_own_socket(static_cast<platform::NativeSocket>(socket.native_handle()));
  platform::keep_from_children(static_cast<platform::NativeSocket>(socket.native_handle()));
  auto [connect_ec] = co_await socket.async_connect(endpoint, kNoThrow);
  co_return connect_ec;
}

void append_socks_address(std::vector<std::uint8_t>& out, const Target& target) {
  constexpr std::uint8_t kAddressIpv4 = 0x01;
  constexpr std::uint8_t kAddressName = 0x03;
  if (const auto* name = std::get_if<std::string>(&target.host)) {
    out.push_back(kAddressName);
    out.push_back(static_cast<std::uint8_t>(name->size()));
    out.insert(out.end(), name->begin(), name->end());
  } else {
    out.push_back(kAddressIpv4);
    // The address is held in host order and written big-endian: 0x7F000001 becomes 7F 00 00 01.
    byte_order::append_be32(out, std::get<std::uint32_t>(target.host));
  }
  // Port 443 is written as 01 BB.
  byte_order::append_be16(out, target.port);
}

std::string Target::text() const {
  if (const auto* name = std::get_if<std::string>(&host)) return fmt::format("{}:{}", *name, port);
  return fmt::format("{}:{}", ipv4::dotted(std::get<std::uint32_t>(host)), port);
}

asio::awaitable<Result<tcp::endpoint>> locate(std::string host, std::uint16_t port) {
  std::error_code ec;
  if (const auto address = asio::ip::make_address(host, ec); !ec) co_return tcp::endpoint(address, port);
  const auto answer = co_await resolve(host, port);
  if (!answer) co_return fail(fmt::format("имя {} не разрешилось", host));
  // The first IPv4 entry wins; otherwise the first entry, which resolve guarantees exists.
  for (const auto& entry : *answer)
    if (entry.endpoint().address().is_v4()) co_return entry.endpoint();
  co_return answer->begin()->endpoint();
}

asio::awaitable<Result<tcp::socket>> connect(std::string host, std::uint16_t port) {
  auto io = co_await asio::this_coro::executor;
  const auto located = co_await locate(std::move(host), port);
  if (!located) co_return fail(located.error());
  const tcp::endpoint endpoint = *located;

  // The attempts share one strand so that the group's bookkeeping and
  // cancellation never race between threads of the run time.
  auto strand = asio::make_strand(io);
  auto start = [&](int i) {
    return asio::co_spawn(strand, attempt(io, endpoint, i * kAttemptStagger),
                          asio::experimental::deferred);
  };
  static_assert(kAttempts == 4);
  // order lists attempt indices by completion time; each eN, aN pair belongs to attempt N.
  auto [order, e0, a0, e1, a1, e2, a2, e3, a3] =
      co_await asio::experimental::make_parallel_group(start(0), start(1), start(2), start(3))
          .async_wait(FirstConnected{}, asio::use_awaitable);

  std::array<std::exception_ptr*, kAttempts> errors{&e0, &e1, &e2, &e3};
  std::array<Attempt*, kAttempts> attempts{&a0, &a1, &a2, &a3};
  // Walking completion order picks the earliest success; any other socket is closed when its
  // Attempt is destroyed on return.
  for (std::size_t i : order) {
    if (!*errors[i] && attempts[i]->socket) {
      tcp::socket winner = std::move(*attempts[i]->socket);
      tune(winner);
      co_return std::move(winner);
    }
  }
  // All failed: the text of the one that failed last.
  const std::size_t last = order[kAttempts - 1];
  // A cancelled or thrown attempt gives its exception text; otherwise the text it stored.
  std::string error = *errors[last] ? text_of(*errors[last]) : attempts[last]->error;
  if (error.empty()) error = "подключение не удалось";
  co_return fail(std::move(error));
}

void tune(tcp::socket& socket) {
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  // native_handle has no valid descriptor on a closed socket.
  if (socket.is_open())
    platform::set_keepalive_times(static_cast<platform::NativeSocket>(socket.native_handle()),
                                  kKeepAliveIdleSeconds, kKeepAliveIntervalSeconds);
}

void ignore_broken_pipe() {
#ifndef _WIN32
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    // Only the default disposition is replaced; an existing SIG_IGN or handler, or a failed query,
    // leaves things alone.
    if (::sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction quiet {};
    // Unary + turns the captureless lambda into the function pointer sa_handler needs.
    quiet.sa_handler = +[](int) {};
    // Calls interrupted by the signal restart instead of failing with EINTR.
    quiet.sa_flags = SA_RESTART;
    sigemptyset(&quiet.sa_mask);
    ::sigaction(SIGPIPE, &quiet, nullptr);
  });
#endif
}

}  // namespace net
