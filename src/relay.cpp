#include "relay.h"
#include "relay_copy.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <system_error>

#include "dns.h"
#include "platform/socket_tuning.h"
#include "ipv4.h"
#include "log.h"
#include "platform/socket_tuning.h"
#include "platform/limits.h"
#include "sni.h"
#include "socks5.h"
#include "live.h"
#include "route.h"
#include "state.h"
#include "tls_stream.h"
#include "trojan.h"

namespace relay {

namespace {

using namespace asio::experimental::awaitable_operators;
using net::tcp;
using Clock = std::chrono::steady_clock;
using route::Route;

constexpr auto kConnectLimit = std::chrono::seconds(15);
constexpr long kConnectLimitSeconds = kConnectLimit.count();
constexpr auto kSniffLimit = std::chrono::seconds(5);
constexpr std::size_t kSniffRead = 4096;
constexpr std::size_t kSniffKeep = 8192;
// Accept errors are waited out, the pause doubling up to a second; one log
// line per run of them (a run ends after 10 s without one).
constexpr Clock::duration kAcceptRetryPause = std::chrono::milliseconds(50);
constexpr Clock::duration kAcceptPauseLimit = std::chrono::seconds(1);
constexpr Clock::duration kAcceptErrorQuiet = std::chrono::seconds(10);
// Waiting connections reset at once when the process is out of descriptors.
constexpr int kRefusedAtOnce = 64;

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

using net::within;
using copying::close;
using copying::copy_both_ways;
using copying::Traffic;
using copying::write_all;

std::string peer_text(const tcp::endpoint& peer) { return socks5::endpoint_text(peer); }

void log_connection(const tcp::endpoint& peer, std::string_view message) {
  log_line(fmt::format("соединение {}: {}", peer_text(peer), message));
}

// --- the two kinds of outgoing stream ---------------------------------------

// The stream a leg reads and writes: the socket itself, or the TLS stream the
// leg holds by pointer.
tcp::socket& stream_of(tcp::socket& s) { return s; }
net::TlsStream& stream_of(std::unique_ptr<net::TlsStream>& s) { return *s; }

// --- sniffing -----------------------------------------------------------------

// Reads the first bytes until the host parser has an answer, within one 5 s
// deadline; whatever was read stays in `prefix`.
asio::awaitable<std::optional<std::string>> sniff_host(tcp::socket& client, std::vector<std::uint8_t>& prefix) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, kSniffLimit);
  std::array<std::uint8_t, kSniffRead> buffer;
  while (prefix.size() < kSniffKeep) {
    auto step = co_await (client.async_read_some(asio::buffer(buffer), use_tuple) || deadline.async_wait(use_tuple));
    if (step.index() == 1) co_return std::nullopt;  // deadline
    auto [ec, n] = std::get<0>(step);
    if (ec || n == 0) co_return std::nullopt;
    prefix.insert(prefix.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    const sni::Answer answer = sni::parse(prefix);
    if (auto* host = std::get_if<sni::Host>(&answer)) co_return host->name;
    if (std::holds_alternative<sni::NoHost>(answer)) co_return std::nullopt;
  }
  co_return std::nullopt;
}

// --- direct route -------------------------------------------------------------

asio::awaitable<Result<tcp::socket>> connect_direct_now(net::Target target) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  std::error_code ec;
  if (!target.is_name()) {
    tcp::endpoint endpoint(asio::ip::address_v4(std::get<std::uint32_t>(target.host)), target.port);
    ec = co_await net::connect_marked(socket, endpoint);
  } else {
    tcp::resolver resolver(executor);
    auto [rec, results] = co_await resolver.async_resolve(std::get<std::string>(target.host),
                                                           std::to_string(target.port), use_tuple);
    if (rec) co_return fail(fmt::format("{} недоступен: {}", target.text(), rec.message()));
    if (results.empty()) co_return fail(fmt::format("{} недоступен: {}", target.text(), "имя не разрешилось"));
    // One address after the other, each socket marked as the program's own.
    for (const auto& entry : results) {
      ec = co_await net::connect_marked(socket, entry.endpoint());
      if (!ec) break;
    }
  }
  if (ec) co_return fail(fmt::format("{} недоступен: {}", target.text(), ec.message()));
  net::tune(socket);
  co_return std::move(socket);
}

asio::awaitable<Result<net::Stream>> connect_direct(const NatEntry& entry, const std::optional<std::string>& host) {
  const std::uint32_t addr = ipv4::to_host(entry.dest_addr);
  net::Target target = net::Target::address(addr, entry.dest_port);
  if (dns::is_substitute(entry.dest_addr)) {
    if (!host) co_return fail("адрес фиктивный, а имя домена потеряно — повторите запрос");
    target = net::Target::name(*host, entry.dest_port);
  }
  auto socket = co_await within(connect_direct_now(target), kConnectLimit);
  if (!socket) co_return fail(fmt::format("{} не ответил за {}с", target.text(), kConnectLimitSeconds));
  if (!*socket) co_return fail(socket->error());
  co_return net::Stream(std::move(*socket).value());
}

// --- outbound route -----------------------------------------------------------

asio::awaitable<Result<net::Stream>> connect_with_fallback(SharedState& state, std::uint8_t rule_outbound,
                                                           const net::Target& target) {
  const auto [configured, trojan_configured] = state.with_config([](const Config& c) {
    return std::pair{c.outbound, !c.trojan.server.empty() && !c.trojan.password.empty()};
  });
  const OutboundKind first = rule_outbound != kNoOutbound ? static_cast<OutboundKind>(rule_outbound) : configured;
  auto stream = co_await connect_outbound(state, first, target);
  if (stream) co_return stream;

  const auto second = fallback_kind(first, configured, rule_outbound, trojan_configured);
  if (!second) co_return stream;
  log_line(fmt::format("{}: {} не сработал ({}), пробуем {}", target.text(), route::display_name(first), stream.error(),
                       route::display_name(*second)));
  auto again = co_await connect_outbound(state, *second, target);
  if (again) co_return again;
  co_return fail(fmt::format("{}: {}; {}: {}", route::display_name(first), stream.error(), route::display_name(*second),
                             again.error()));
}

// Sends what sniffing read, then copies both ways; nothing when the prefix
// could not be sent (that failure is logged, not journaled).
template <class Remote>
asio::awaitable<std::optional<Traffic>> send_prefix_and_copy(tcp::socket& client, Remote& remote,
                                                             std::span<const std::uint8_t> prefix,
                                                             const tcp::endpoint& peer, live::Connection* listed) {
  if (!prefix.empty()) {
    // Before the copy: the plain socket may still block, so no direct write.
    auto [ec, n] = co_await write_all(remote, false, asio::buffer(prefix.data(), prefix.size()));
    if (ec || n == 0) {
      log_connection(peer, fmt::format("не удалось передать начало потока: {}", ec ? ec.message() : "0 байт"));
      close(remote);
      co_return std::nullopt;
    }
  }
  if (listed) listed->add_up(prefix.size());
  Traffic traffic = co_await copy_both_ways(client, remote, listed);
  close(remote);
  co_return traffic;
}

// Outcome and error text of a finished copy.
std::pair<Outcome, std::optional<std::string>> copy_outcome(const Traffic& t, std::size_t prefix_bytes,
                                                            Route route) {
  if (t.up.error && t.down.error)
    return {Outcome::Failed, fmt::format("приложение оборвало передачу: {}; дальняя сторона оборвала передачу: {}",
                                         *t.up.error, *t.down.error)};
  if (t.up.error) return {Outcome::Failed, fmt::format("приложение оборвало передачу: {}", *t.up.error)};
  if (t.down.error) return {Outcome::Failed, fmt::format("дальняя сторона оборвала передачу: {}", *t.down.error)};
  if (t.up.bytes == 0 && t.down.bytes == 0 && prefix_bytes == 0)
    return {Outcome::Failed, "соединение закрылось без обмена данными"};
  return {route == Route::Direct ? Outcome::Direct : Outcome::Proxy, std::nullopt};
}

// A strand straight over the io_context fits inside the type-erased executor
// that every socket, timer and coroutine frame of a connection copies; one
// over the erased executor is allocated anew at each of those copies.
asio::any_io_executor strand_for(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(executor);
}

// --- refusals -------------------------------------------------------------------

// Closes with a reset, so that the program hears "no" at once.
void reset(tcp::socket& s) {
  std::error_code ignored;
  s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
}

// The process has no descriptor for the connections waiting to be accepted:
// with the spare one let go, each is taken and reset at once rather than
// left hanging in the queue, then the spare is taken again.
void refuse_waiting(tcp::acceptor& acceptor, platform::SpareDescriptors& spare, budget::Gate& gate,
                    const std::function<void(const tcp::endpoint&, const std::string&)>& refused) {
  spare.release();
  for (int i = 0; i < kRefusedAtOnce; ++i) {
    tcp::socket client(acceptor.get_executor());
    tcp::endpoint peer;
    std::error_code ec;
    acceptor.accept(client, peer, ec);
    if (ec) break;
    gate.count_refused();
    reset(client);
    if (refused) refused(peer, "у программы не осталось дескрипторов, соединение отклонено");
  }
  spare.retake();
}

// A refused connection whose table entry is found gets its journal record;
// the route is decided only for the rule label.
void journal_refusal(SharedState& state, const tcp::endpoint& peer, const std::string& reason) {
  if (!peer.address().is_v4()) return;
  const auto found = state.nat.get(peer.port());
  if (!found || ipv4::to_host(found->dest_addr) != peer.address().to_v4().to_uint()) return;
  const route::Decision decision = route::decide(state, *found, found->host);
  state.record_connection(*found, found->host, decision.label, Outcome::Failed, 0, 0, reason);
}

}  // namespace

std::optional<OutboundKind> fallback_kind(OutboundKind first, OutboundKind configured, std::uint8_t rule_outbound,
                                          bool trojan_configured) {
  if (first == OutboundKind::vless)
    return trojan_configured ? std::optional(OutboundKind::trojan) : std::nullopt;
  if (rule_outbound == kNoOutbound) return std::nullopt;
  if (configured != first) return configured;
  return first == OutboundKind::socks5 ? OutboundKind::trojan : OutboundKind::socks5;
}

asio::awaitable<Result<net::Stream>> connect_outbound(SharedState& state, OutboundKind kind,
                                                      const net::Target& target) {
  switch (kind) {
    case OutboundKind::socks5: {
      ProxyServer proxy = state.proxy_server();
      auto socket = co_await within(
          socks5::connect(std::move(proxy.host), proxy.port, state.proxy_credentials(), target), kConnectLimit);
      if (!socket) co_return fail(fmt::format("прокси не ответил за {}с", kConnectLimitSeconds));
      if (!*socket) co_return fail(socket->error());
      co_return net::Stream(std::move(*socket).value());
    }
    case OutboundKind::trojan: {
      TrojanCfg cfg = state.with_config([](const Config& c) { return c.trojan; });
      auto tls = co_await within(trojan::connect(std::move(cfg), target), kConnectLimit);
      if (!tls) co_return fail(fmt::format("туннель не ответил за {}с", kConnectLimitSeconds));
      if (!*tls) co_return fail(tls->error());
      co_return net::Stream(std::move(*tls).value());
    }
    case OutboundKind::vless: {
      const std::uint16_t port = state.helper_local_port();
      if (port == 0) {
        const std::string why = state.helper_error();
        if (!why.empty()) co_return fail(fmt::format("помощник xray не работает: {}", why));
        co_return fail("помощник xray ещё не запущен");
      }
      const tcp::endpoint helper(asio::ip::address_v4::loopback(), port);
      auto socket = co_await within(socks5::connect(helper, std::nullopt, target), kConnectLimit);
      if (!socket) co_return fail(fmt::format("туннель VLESS не ответил за {}с", kConnectLimitSeconds));
      if (!*socket) co_return fail(socket->error());
      co_return net::Stream(std::move(*socket).value());
    }
  }
  co_return fail("неизвестный выход");
}

asio::awaitable<void> handle_connection(std::shared_ptr<SharedState> state, tcp::socket client, tcp::endpoint peer,
                                        budget::Place place) {
  // Given back when the body ends, before the state goes with the parameters.
  const budget::Place held = std::move(place);
  std::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);

  if (!peer.address().is_v4()) {
    log_connection(peer, "перехват IPv6 пока не поддерживается");
    co_return;
  }
  const auto found = state->nat.get(peer.port());
  if (!found) {
    log_connection(peer, "нет записи в таблице перехвата — соединение уже устарело");
    co_return;
  }
  const NatEntry& entry = *found;
  const std::uint32_t peer_addr = peer.address().to_v4().to_uint();
  if (ipv4::to_host(entry.dest_addr) != peer_addr) {
    log_connection(peer, fmt::format("запись порта {} описывает другое назначение ({} вместо {})", peer.port(),
                                     ipv4::dotted(ipv4::to_host(entry.dest_addr)), ipv4::dotted(peer_addr)));
    co_return;
  }

  std::optional<std::string> host = entry.host;
  std::vector<std::uint8_t> prefix;
  if (!host && entry.sniff) host = co_await sniff_host(client, prefix);

  const route::Decision decision = route::decide(*state, entry, host);
  const auto journal = [&](Outcome outcome, std::uint64_t up, std::uint64_t down, std::optional<std::string> error) {
    state->record_connection(entry, host, decision.label, outcome, up, down, std::move(error));
  };
  if (decision.route == Route::Blocked) {
    journal(Outcome::Blocked, 0, 0, std::nullopt);
    co_return;
  }

  Result<net::Stream> remote = fail("");
  if (decision.route == Route::Direct) {
    remote = co_await connect_direct(entry, host);
  } else {
    const net::Target target = host ? net::Target::name(*host, entry.dest_port)
                                    : net::Target::address(ipv4::to_host(entry.dest_addr), entry.dest_port);
    remote = co_await connect_with_fallback(*state, decision.rule_outbound, target);
  }
  if (!remote) {
    journal(Outcome::Failed, 0, 0, remote.error());
    log_connection(peer, remote.error());
    co_return;
  }

  const Outcome way = decision.route == Route::Direct ? Outcome::Direct : Outcome::Proxy;
  // Listed for the window while it lives; its "Закрыть" closes both legs on
  // this connection's strand, and only while this frame still holds them.
  auto close_both = std::make_shared<std::function<void()>>([&] {
    std::error_code ignored_error;
    client.close(ignored_error);
    std::visit([](auto& stream) { close(stream_of(stream)); }, remote.value());
  });
  const live::Table::Entry listed = state->live.open(
      live::Description{entry.process, destination_text(entry, host), decision.label, way, false},
      [executor = client.get_executor(), weak = std::weak_ptr(close_both)] {
        asio::post(executor, [weak] {
          if (const auto close = weak.lock()) (*close)();
        });
      });
  const auto traffic = co_await std::visit(
      [&](auto& stream) { return send_prefix_and_copy(client, stream_of(stream), prefix, peer, listed.get()); },
      remote.value());
  close_both.reset();
  if (!traffic) co_return;
  if (listed->closed_by_user.load(std::memory_order_relaxed)) {
    journal(way, prefix.size() + traffic->up.bytes, traffic->down.bytes, "закрыто в окне программы");
    co_return;
  }
  auto [outcome, error] = copy_outcome(*traffic, prefix.size(), decision.route);
  // A direction that ended with an error counts no bytes.
  const std::uint64_t up = prefix.size() + (traffic->up.error ? 0 : traffic->up.bytes);
  const std::uint64_t down = traffic->down.error ? 0 : traffic->down.bytes;
  journal(outcome, up, down, std::move(error));
}

Result<tcp::acceptor> listen_on(const asio::any_io_executor& executor, std::uint16_t port) {
  tcp::acceptor acceptor(executor);
  const tcp::endpoint local(asio::ip::address_v4::any(), port);
  std::error_code ec;
  acceptor.open(local.protocol(), ec);
  // A program we start (a settings window, a browser) must never hold this port.
  if (!ec) platform::keep_from_children(static_cast<platform::NativeSocket>(acceptor.native_handle()));
#ifndef _WIN32
  // On Windows this option would let another program take the port over.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  // Nor may another program bind it beside us and take connections meant for
  // the relay.
  if (!ec) platform::claim_port_alone(static_cast<platform::NativeSocket>(acceptor.native_handle()));
  if (!ec) acceptor.bind(local, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("не удалось занять порт {}: {}", port, ec.message()));
  return acceptor;
}

asio::awaitable<Result<void>> run(std::shared_ptr<SharedState> state, std::uint16_t port) {
  auto acceptor = listen_on(co_await asio::this_coro::executor, port);
  if (!acceptor) co_return fail(acceptor.error());
  co_await serve(std::move(state), std::move(*acceptor));
  co_return Result<void>{};
}

asio::awaitable<void> serve(std::shared_ptr<SharedState> state, tcp::acceptor acceptor) {
  Intake intake;
  intake.gate = &state->connections;
  intake.take = [state](tcp::socket client, tcp::endpoint peer, budget::Place place) {
    auto strand = client.get_executor();
    asio::co_spawn(strand, handle_connection(state, std::move(client), peer, std::move(place)), asio::detached);
  };
  intake.refused = [state](const tcp::endpoint& peer, const std::string& reason) {
    journal_refusal(*state, peer, reason);
  };
  co_await accept_within(acceptor, std::move(intake));
}

asio::awaitable<void> accept_within(tcp::acceptor& acceptor, Intake intake) {
  auto executor = co_await asio::this_coro::executor;
  const auto log = intake.log ? intake.log : [](std::string_view text) { log_line(text); };
  budget::Gate no_ceiling;
  budget::Gate& gate = intake.gate ? *intake.gate : no_ceiling;
  platform::SpareDescriptors spare(1);
  std::error_code ignored;
  // Only the synchronous accepts of refuse_waiting are affected.
  acceptor.non_blocking(true, ignored);

  asio::steady_timer pause(executor);
  auto backoff = kAcceptRetryPause;
  std::optional<Clock::time_point> last_error;
  for (;;) {
    // Each connection gets its own strand: its two copy loops and timers
    // never run at the same time, while connections spread over the workers.
    const asio::any_io_executor strand = strand_for(executor);
    tcp::endpoint peer;
    auto [accept_ec, client] = co_await acceptor.async_accept(strand, peer, use_tuple);
    if (accept_ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (accept_ec) {
      const auto now = Clock::now();
      if (!last_error || now - *last_error >= kAcceptErrorQuiet)
        log(fmt::format("приём соединения не удался: {}", accept_ec.message()));
      last_error = now;
      if (budget::is_shortage(accept_ec)) {
        budget::note_shortage();
        refuse_waiting(acceptor, spare, gate, intake.refused);
      }
      pause.expires_after(backoff);
      co_await pause.async_wait(use_tuple);
      backoff = std::min<Clock::duration>(backoff * 2, kAcceptPauseLimit);
      continue;
    }
    backoff = kAcceptRetryPause;
    platform::keep_from_children(static_cast<platform::NativeSocket>(client.native_handle()));
    auto admission = gate.enter();
    if (!admission.place) {
      reset(client);
      if (admission.episode_starts)
        log(fmt::format("достигнут предел одновременных соединений ({}): новые отклоняются, пока не освободится место",
                        gate.ceiling()));
      if (intake.refused)
        intake.refused(peer, fmt::format("достигнут предел одновременных соединений ({}), соединение отклонено",
                                         gate.ceiling()));
      continue;
    }
    intake.take(std::move(client), peer, std::move(admission.place));
  }
}

}  // namespace relay
