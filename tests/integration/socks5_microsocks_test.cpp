/*
 * Tests the socks5 client calls against a real microsocks process on a loopback port, with target
 * servers run as coroutines inside the fixture. Microsocks starts the proxy with posix_spawnp and
 * ends it on destruction. target() opens an acceptor whose coroutine serves every connection in
 * one Behaviour. run() drives a single client coroutine on the same io_context, so the targets
 * make progress only while some client is running. round_trip gives "ok" or the client's error
 * text, and the tests compare that against fixed strings.
 */
#include "socks5.h"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

// The proxy is Debian's microsocks on a loopback port of its own; the targets
// are small servers inside the test.

extern char** environ;

namespace {

using net::tcp;
using namespace std::chrono_literals;

// Completion token that hands back (error_code, result) tuples instead of throwing, so each
// coroutine checks ec itself.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
const auto kLoopback = asio::ip::address_v4::loopback();

// Binds port 0 so the kernel picks a free port, then returns it once the probe acceptor closes;
// another process can still take it before it is used, which is why Microsocks retries its start.
std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(kLoopback, 0));
  return probe.local_endpoint().port();
}

// Blocking connect on a private io_context; true as soon as anything listens on the port.
bool accepts_connections(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  std::error_code ec;
  socket.connect(tcp::endpoint(kLoopback, port), ec);
  return !ec;
}

// One microsocks process, stopped when this goes away.
class Microsocks {
 public:
  // At most three start attempts, stopping at the first one that leaves pid_ nonzero; if all three
  // fail, running() is false and every test asserts on it first.
  explicit Microsocks(std::vector<std::string> extra = {}) {
    for (int tries = 0; tries < 3 && pid_ == 0; ++tries) start(extra);
  }
  ~Microsocks() { stop(); }

  // pid_ is nonzero only after start() saw the listener accept a connection.
  bool running() const { return pid_ != 0; }
  tcp::endpoint endpoint() const { return {kLoopback, port_}; }

 private:
  void start(const std::vector<std::string>& extra) {
    port_ = free_port();
    std::vector<std::string> args{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    // argv points into the strings of args, which stay alive through posix_spawnp; the trailing
    // nullptr is the terminator the exec-style call expects.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // A spawn failure leaves pid_ at 0, so the constructor's loop makes another attempt.
    if (posix_spawnp(&pid, "microsocks", nullptr, nullptr, argv.data(), environ) != 0) return;
    pid_ = pid;
    // Bounded wait for the listener; a process that died (port taken) is retried.
    for (int i = 0; i < 100; ++i) {
      // Up to 100 probes 50 ms apart, about 5 s in all.
      if (accepts_connections(port_)) return;
      int status = 0;
      // WNOHANG returning the pid means the child has already exited, so polling further is
      // pointless.
      if (waitpid(pid_, &status, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(50ms);
    }
    // Reached on an early exit or on no listener after about 5 s; stop() clears pid_, which sends
    // the constructor into its next attempt.
    stop();
  }

  // SIGTERM, then a blocking waitpid so no zombie is left; resetting pid_ makes a second call do
  // nothing.
  void stop() {
    if (pid_ == 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
};

// What a target server does with each connection.
enum class Behaviour { GreetAndEcho, Silent, CloseAtOnce };

// CloseAtOnce returns at once, so the socket is destroyed and the connection closes. GreetAndEcho
// first sends the 6-byte "hello\n" that round_trip reads, then echoes each chunk. Silent reads and
// drops data until the peer goes away.
asio::awaitable<void> serve_one(tcp::socket socket, Behaviour behaviour) {
  if (behaviour == Behaviour::CloseAtOnce) co_return;
  if (behaviour == Behaviour::GreetAndEcho) {
    const std::string hello = "hello\n";
    co_await asio::async_write(socket, asio::buffer(hello), kNoThrow);
  }
  char buffer[256];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kNoThrow);
    if (ec) co_return;
    // A failed write is not checked here; the next read then fails and ends the loop.
    if (behaviour == Behaviour::GreetAndEcho) co_await asio::async_write(socket, asio::buffer(buffer, n), kNoThrow);
  }
}

class Socks5Microsocks : public ::testing::Test {
 protected:
  // A target server on loopback; returns its port.
  std::uint16_t target(Behaviour behaviour) {
    // The acceptor is owned by the fixture because the accept coroutine holds only a raw pointer
    // to it.
    tcp::acceptor* acceptor =
        acceptors_.emplace_back(std::make_unique<tcp::acceptor>(io_, tcp::endpoint(kLoopback, 0))).get();
    // Each accepted socket gets a coroutine of its own, so several clients of one target are
    // served side by side.
    asio::co_spawn(io_, [acceptor, behaviour]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(kNoThrow);
        if (ec) co_return;
        asio::co_spawn(acceptor->get_executor(), serve_one(std::move(socket), behaviour), asio::detached);
      }
    }, asio::detached);
    // Read right away: the acceptor is already bound and listening once constructed.
    return acceptor->local_endpoint().port();
  }

  // Runs one client coroutine to its end (the target servers stop with it).
  template <class F>
  void run(F client) {
    // done turns true only when the client finishes; run_for returns either after io_.stop() or
    // after 30 s.
    bool done = false;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      co_await client();
      done = true;
      // Stops the loop while target accept loops are still pending; they resume in the next run()
      // call.
      io_.stop();
    }, asio::detached);
    // The previous run() ended in stop(), which leaves the context stopped; without restart()
    // run_for would return at once.
    io_.restart();
    io_.run_for(30s);
    // As a failed ASSERT in a void helper, this returns only from run(); the caller then returns
    // whatever it had before the client ran.
    ASSERT_TRUE(done) << "the client did not finish";
  }

  // "ok" after a full round trip through the proxy, or the error text.
  std::string round_trip(const Microsocks& proxy, std::optional<socks5::Credentials> login, net::Target to) {
    // Stays empty if the client never finished.
    std::string outcome;
    run([&]() -> asio::awaitable<void> {
      // On failure, error() holds the text that the tests compare verbatim.
      auto stream = co_await socks5::connect(proxy.endpoint(), login, to);
      if (!stream) {
        outcome = stream.error();
        co_return;
      }
      // Exactly 6 greeting bytes, then "ping" out and 4 bytes back; any error or mismatch yields
      // "broken stream", so only a GreetAndEcho target can give "ok".
      char hello[6] = {};
      auto [e1, n1] = co_await asio::async_read(*stream, asio::buffer(hello), kNoThrow);
      const std::string ping = "ping";
      auto [e2, n2] = co_await asio::async_write(*stream, asio::buffer(ping), kNoThrow);
      char echo[4] = {};
      auto [e3, n3] = co_await asio::async_read(*stream, asio::buffer(echo), kNoThrow);
      outcome = (!e1 && !e2 && !e3 && std::string(hello, 6) == "hello\n" && std::string(echo, 4) == ping)
                    ? "ok"
                    : "broken stream";
    });
    return outcome;
  }

  bool speaks(tcp::endpoint at) {
    bool answer = false;
    run([&]() -> asio::awaitable<void> { answer = co_await socks5::speaks_socks5(at); });
    return answer;
  }

  bool reaches(const Microsocks& proxy, std::optional<socks5::Credentials> login, net::Target to) {
    bool answer = false;
    // Only the boolean verdict of reaches_through is kept.
    run([&]() -> asio::awaitable<void> { answer = co_await socks5::reaches_through(proxy.endpoint(), login, to); });
    return answer;
  }

  // One context on the test thread carries both the targets and the client.
  asio::io_context io_;
  // Declared after io_, so the acceptors are destroyed before the context they use.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
};

// first is the user and second the password, passed to microsocks as -u and -P in the tests below.
const socks5::Credentials kLogin{"quill", "s3cret"};

TEST_F(Socks5Microsocks, CarriesTrafficByAddressAndByName) {
  Microsocks proxy;
  ASSERT_TRUE(proxy.running());
  const auto port = target(Behaviour::GreetAndEcho);
  // Target given as a numeric address, so the proxy receives no name to resolve.
  EXPECT_EQ(round_trip(proxy, std::nullopt, net::Target::address(0x7F000001, port)), "ok");
  // Target given by name, which the proxy resolves.
  EXPECT_EQ(round_trip(proxy, std::nullopt, net::Target::name("localhost", port)), "ok");
  // Offered a login it does not need, the proxy picks no authentication.
  EXPECT_EQ(round_trip(proxy, kLogin, net::Target::name("localhost", port)), "ok");
}

TEST_F(Socks5Microsocks, LoginIsCheckedByTheProxy) {
  // A proxy that demands this login.
  Microsocks proxy({"-u", kLogin.first, "-P", kLogin.second});
  ASSERT_TRUE(proxy.running());
  const auto port = target(Behaviour::GreetAndEcho);
  const auto to = net::Target::address(0x7F000001, port);
  EXPECT_EQ(round_trip(proxy, kLogin, to), "ok");
  // Right user with the wrong password: the client reports a rejected login.
  EXPECT_EQ(round_trip(proxy, socks5::Credentials{kLogin.first, "wrong"}, to), "прокси отверг логин или пароль");
  // Offering no login to a proxy that requires one: the client reports that every offered method
  // was refused.
  EXPECT_EQ(round_trip(proxy, std::nullopt, to), "прокси отверг все предложенные способы авторизации");
}

TEST_F(Socks5Microsocks, TargetThatRefusesIsNamedInTheError) {
  Microsocks proxy;
  ASSERT_TRUE(proxy.running());
  // A port from free_port with nothing listening, so the proxy's onward connect is refused.
  const auto closed = free_port();
  const auto to = net::Target::address(0x7F000001, closed);
  const std::string error = round_trip(proxy, std::nullopt, to);
  // The error starts with the target's own text, then the refusal message.
  EXPECT_EQ(error, to.text() + ": узел отказал в соединении");
}

TEST_F(Socks5Microsocks, SpeaksSocks5) {
  Microsocks proxy;
  ASSERT_TRUE(proxy.running());
  EXPECT_TRUE(speaks(proxy.endpoint()));
  // A greeting server answers, but not with a SOCKS5 reply.
  EXPECT_FALSE(speaks({kLoopback, target(Behaviour::GreetAndEcho)})) << "a server that is not a proxy";
  // Nothing listening: the probe's connect fails.
  EXPECT_FALSE(speaks({kLoopback, free_port()})) << "nothing listening";
}

TEST_F(Socks5Microsocks, ReachesThrough) {
  Microsocks proxy;
  ASSERT_TRUE(proxy.running());
  // Per these expectations, a silent target counts as reached.
  EXPECT_TRUE(reaches(proxy, std::nullopt, net::Target::address(0x7F000001, target(Behaviour::Silent))));
  EXPECT_TRUE(reaches(proxy, std::nullopt, net::Target::name("localhost", target(Behaviour::GreetAndEcho))));
  // A target that closes at once counts as not reached.
  EXPECT_FALSE(reaches(proxy, std::nullopt, net::Target::address(0x7F000001, target(Behaviour::CloseAtOnce))));
  EXPECT_FALSE(reaches(proxy, std::nullopt, net::Target::address(0x7F000001, free_port())));

  // A second proxy that requires the login; a wrong password must fail reaches_through too.
  Microsocks guarded({"-u", kLogin.first, "-P", kLogin.second});
  ASSERT_TRUE(guarded.running());
  const auto silent = net::Target::address(0x7F000001, target(Behaviour::Silent));
  EXPECT_TRUE(reaches(guarded, kLogin, silent));
  EXPECT_FALSE(reaches(guarded, socks5::Credentials{kLogin.first, "wrong"}, silent));
}

}  // namespace
