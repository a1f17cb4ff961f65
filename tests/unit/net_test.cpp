/*
 * Checks how net::Target prints itself and how net::connect behaves against listeners on the
 * loopback interface, each test driven by its own single-threaded asio io_context. The Connect
 * helper spawns the connect coroutine and stores its Result. It then keeps the loop running for a
 * chosen delay so that any later connection attempts would still reach the counting acceptor
 * before io.stop ends the run. Other tests cover the IPv6 fallback, the error text for refused and
 * unresolvable targets, and that connect yields promptly when raced against a timer.
 */
#include "net.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/socket_tuning.h"

namespace {

using net::tcp;
using namespace std::chrono_literals;

// as_tuple turns an error into the first element of the result instead of an exception, so a
// failing accept or timer ends a loop quietly.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

TEST(Target, Text) {
  struct Case {
    net::Target target;
    const char* want;
  } const cases[] = {
      {net::Target::name("example.com", 443), "example.com:443"},
      {net::Target::name("", 0), ":0"},
      {net::Target::address(0x7F000001, 80), "127.0.0.1:80"},
      {net::Target::address(0xC0A80A01, 8080), "192.168.10.1:8080"},
      {net::Target::address(0xFFFFFFFF, 65535), "255.255.255.255:65535"},
      {net::Target::address(0, 1), "0.0.0.0:1"},
  };
  // An address target is printed most significant byte first, so the top byte of the value becomes
  // the first dotted number.
  for (const auto& c : cases) EXPECT_EQ(c.target.text(), c.want);
  EXPECT_TRUE(net::Target::name("a", 1).is_name());
  EXPECT_FALSE(net::Target::address(1, 1).is_name());
}

// Reads an integer socket option; the getsockopt result is not checked, so a failed read returns
// the preset -1.
int int_option(tcp::socket& socket, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  getsockopt(socket.native_handle(), level, name, &value, &size);
  return value;
}

// Runs net::connect on a fresh run time; counts what the listener accepted.
struct Connect {
  asio::io_context io;
  // Stays empty until connect finishes; run asserts that it was filled.
  std::optional<Result<tcp::socket>> result;
  int accepted = 0;

  // The run time is capped at 20 s, so a connect that never completes fails the assertion instead
  // of hanging the test.
  void run(std::string host, std::uint16_t port, std::chrono::milliseconds after = 0ms) {
    asio::co_spawn(io, [&, host, port, after]() -> asio::awaitable<void> {
      result.emplace(co_await net::connect(host, port));
      // Keep the run time going a little to see whether late attempts arrive.
      asio::steady_timer wait(io, after);
      co_await wait.async_wait(kNoThrow);
      io.stop();
    }, asio::detached);
    io.run_for(20s);
    ASSERT_TRUE(result.has_value()) << "connect did not finish";
  }

  // Accepts and counts connections until an accept fails; the accepted sockets are never read.
  void accept_all(tcp::acceptor& acceptor) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
        if (ec) co_return;
        ++accepted;
      }
    }, asio::detached);
  }
};

TEST(NetConnect, ReachesALocalListenerOnceAndTunesTheSocket) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    Connect c;
    // Port 0 lets the system choose a free port, read back on the next line.
    tcp::acceptor acceptor(c.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor.local_endpoint().port();
    c.accept_all(acceptor);
    // Long enough for the attempts planned at 250, 500 and 750 ms.
    c.run(host, port, 1000ms);
    ASSERT_TRUE(*c.result) << host << ": " << c.result->error();
    tcp::socket& socket = c.result->value();
    EXPECT_EQ(socket.remote_endpoint().port(), port);
    EXPECT_EQ(c.accepted, 1) << host << ": the later attempts must be abandoned";
    EXPECT_EQ(int_option(socket, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(int_option(socket, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(int_option(socket, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(int_option(socket, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    // The program's own connection: marked, so the packet stand-in lets it
    // pass its queue (setting a mark needs the rights of root).
    if (geteuid() == 0) {
      // getsockopt yields an int while the mark constant is unsigned, hence the cast before
      // comparing.
      EXPECT_EQ(static_cast<std::uint32_t>(int_option(socket, SOL_SOCKET, SO_MARK)), platform::kOwnSocketMark);
    }
  }
}

TEST(NetConnect, TakesAnIpv6AddressWhenThereIsNoIpv4One) {
  Connect c;
  std::error_code ec;
  // Each step reports through ec, so a machine without an IPv6 loopback skips the test instead of
  // throwing.
  tcp::acceptor acceptor(c.io);
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  c.accept_all(acceptor);
  c.run("::1", acceptor.local_endpoint().port());
  ASSERT_TRUE(*c.result) << c.result->error();
  EXPECT_TRUE(c.result->value().remote_endpoint().address().is_v6());
}

TEST(NetConnect, ClosedPortGivesTheLastFailure) {
  Connect c;
  std::uint16_t port = 0;
  {
    // The probe reserves a free port and releases it at the end of this block, leaving a port that
    // nothing listens on, so every attempt is refused.
    tcp::acceptor probe(c.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = probe.local_endpoint().port();
  }
  c.run("127.0.0.1", port);
  ASSERT_FALSE(*c.result);
  // The error is compared as text against the message of connection_refused, the last failure
  // seen.
  EXPECT_EQ(c.result->error(), std::error_code(asio::error::connection_refused).message());
}

TEST(NetConnect, NameThatDoesNotResolve) {
  // A label longer than 63 bytes cannot be put in a DNS query, so the
  // resolver refuses it without sending anything off the machine.
  const std::string host = std::string(64, 'q') + ".invalid";
  Connect c;
  c.run(host, 443);
  ASSERT_FALSE(*c.result);
  // The message embeds the host exactly as it was given.
  EXPECT_EQ(c.result->error(), "имя " + host + " не разрешилось");
}

TEST(NetConnect, GivesUpPromptlyWhenTheCallerStopsWaiting) {
  // A listener that never accepts, with its queue full: further connects
  // get no answer at all.
  asio::io_context io;
  tcp::acceptor acceptor(io);
  acceptor.open(tcp::v4());
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // A backlog of 0 plus eight pending connects that are never accepted fills the queue; later SYNs
  // go unanswered, so connect alone would wait a long time.
  acceptor.listen(0);
  const auto port = acceptor.local_endpoint().port();
  std::vector<tcp::socket> fillers;
  for (int i = 0; i < 8; ++i) {
    fillers.emplace_back(io).async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                           [](std::error_code) {});
  }
  std::optional<std::size_t> winner;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(io, 1500ms);
    // The || operator completes with whichever side finishes first and cancels the other; index 0
    // means connect won, 1 means the 1.5 s timer won.
    auto first = co_await (net::connect("127.0.0.1", port) || limit.async_wait(asio::use_awaitable));
    winner = first.index();
    io.stop();
  }, asio::detached);
  // If connect ignored the cancellation, the race would not finish within the 10 s run and winner
  // would stay empty.
  io.run_for(10s);
  ASSERT_TRUE(winner.has_value()) << "connect kept the caller waiting after its limit";
  if (*winner == 0) GTEST_SKIP() << "this system answered a connect to a full queue";
  EXPECT_EQ(*winner, 1u);
}

}  // namespace
