/*
 * Drives the probe loop, proxy discovery and the relay against real microsocks processes on
 * loopback, with a small greeter server inside the test as the probe target. SetUp binds the
 * greeter and relay acceptors, queues the greeter's accept loop and makes a per-test folder.
 * start() then builds the shared state, wires the probe actions (candidates filtered to the
 * visible_ ports, found ports saved to config_file_, log lines kept in log_), creates the
 * ProbeLoop and spawns relay::serve. cycle() and relay_connection() need start() first; both go
 * through run(), which drives io_ until their coroutine finishes.
 */
#include "probe.h"

#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "relay.h"
#include "state.h"

// Real microsocks processes on loopback ports of their own, the real SOCKS5
// checks and the machine's socket table; the probe target is a small server
// in the test that greets every connection. Only the sockets of this test are
// shown to discovery, so proxies of other tests running alongside stay out.

extern char** environ;

namespace {

using namespace std::chrono_literals;
using discover::ProxyCandidate;
using discover::Kind;
using net::tcp;

// as_tuple makes each awaited operation return its error code in a tuple instead of throwing, so
// every loop below ends by testing ec.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
const auto kLoopback = asio::ip::address_v4::loopback();
const std::string kGreeting = "hello\n";

// Port 0 lets the kernel choose; the acceptor closes on return, so another process may take the
// port before it is used, which is why Microsocks retries a start.
std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(kLoopback, 0));
  return probe.local_endpoint().port();
}

// A blocking connect with an error code: true only while something accepts on that loopback port.
bool accepts_connections(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  std::error_code ec;
  socket.connect(tcp::endpoint(kLoopback, port), ec);
  return !ec;
}

// One microsocks process, stopped when this goes away (or by stop()).
class Microsocks {
 public:
  // Up to three starts, each on a new free port, stopping at the first that leaves pid_ set; if
  // all fail, running() is false and tests assert on it.
  explicit Microsocks(std::vector<std::string> extra = {}) {
    for (int tries = 0; tries < 3 && pid_ == 0; ++tries) start(extra);
  }
  ~Microsocks() { stop(); }

  bool running() const { return pid_ != 0; }
  std::uint16_t port() const { return port_; }

  // SIGTERM and then a blocking waitpid reaps the child, so no zombie is left and the port is
  // released; resetting pid_ makes later calls and the destructor do nothing.
  void stop() {
    if (pid_ == 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  // The strings in args own the bytes that argv points into, so args must outlive posix_spawnp,
  // which finds microsocks on PATH; on a spawn failure pid_ stays 0 and the constructor tries
  // again.
  void start(const std::vector<std::string>& extra) {
    port_ = free_port();
    std::vector<std::string> args{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "microsocks", nullptr, nullptr, argv.data(), environ) != 0) return;
    pid_ = pid;
    // Bounded wait for the listener; a process that died (port taken) is retried.
    for (int i = 0; i < 100; ++i) {
      if (accepts_connections(port_)) return;
      int status = 0;
      // A child that has already exited, such as one whose port was taken since free_port(), is
      // reaped here; clearing pid_ lets the constructor retry.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    // Still no listener after the wait: the process is ended and pid_ left at 0.
    stop();
  }

  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
};

// Sends kGreeting at once, then reads and drops whatever arrives until the peer closes or an
// error, so the connection stays open until the client is done.
asio::awaitable<void> greet(tcp::socket socket) {
  co_await asio::async_write(socket, asio::buffer(kGreeting), kNoThrow);
  char buffer[256];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kNoThrow);
    if (ec) co_return;
  }
}

class ProbeMicrosocks : public ::testing::Test {
 protected:
  // Both acceptors are bound in their member initialisers, after io_ as declared, so their ports
  // are known here. The accept loop only runs while run() drives io_. The folder name holds the
  // pid and the test name, so tests in other processes and other tests in this one do not share a
  // folder.
  void SetUp() override {
    greeter_port_ = greeter_.local_endpoint().port();
    relay_port_ = relay_acceptor_.local_endpoint().port();
    asio::co_spawn(io_, [this]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, socket] = co_await greeter_.async_accept(kNoThrow);
        if (ec) co_return;
        asio::co_spawn(io_, greet(std::move(socket)), asio::detached);
      }
    }, asio::detached);
    dir_ = std::filesystem::temp_directory_path() /
           ("qm_probe_microsocks_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    config_file_ = dir_ / "config.json";
  }

  // Removes the folder with any config file that save_found_port wrote into it.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // auto_detect off means only the given port is checked; the probe target is the greeter, so a
  // working proxy is one that reaches it. listen_port is the relay's real port.
  Config base_config(std::uint16_t proxy_port) const {
    Config config;
    config.outbound = OutboundKind::socks5;
    config.default_action = Action::proxy;
    config.proxy.host = "127.0.0.1";
    config.proxy.port = proxy_port;
    config.proxy.auto_detect = false;
    config.proxy.probe_target = "127.0.0.1:" + std::to_string(greeter_port_);
    config.listen_port = relay_port_;
    return config;
  }

  // Creates the state and the loop, and starts the relay on its acceptor.
  void start(Config config) {
    state_ = SharedState::create(std::move(config));
    probe::Actions actions = probe::system_actions(state_);
    // Discovery with the machine's sources except two: no system proxy setting, and a socket table
    // cut down to visible_, so listeners of other programs and tests never become candidates.
    actions.candidates = [this](std::uint16_t configured, std::uint16_t relay, std::uint32_t pid) {
      ProcessCache& processes = state_->processes;
      discover::Sources sources = discover::system_sources(processes);
      sources.system_proxy_port = [] { return std::nullopt; };
      sources.tcp_rows = [this]() -> std::optional<std::vector<TcpRow>> {
        auto rows = tcptable::system_rows();
        if (!rows) return rows;
        std::erase_if(*rows, [this](const TcpRow& row) { return !visible_.contains(row.local_port); });
        return rows;
      };
      // The known program list is replaced only when a test sets one.
      if (!known_programs_.empty()) sources.known_programs = known_programs_;
      sources.well_known_ports = well_known_;
      auto list = discover::candidates(configured, relay, pid, sources);
      // Each search is recorded, so tests can count how many the loop ran.
      listed_.push_back(list);
      return list;
    };
    actions.save_found_port = [this](std::uint16_t port) { return relay::save_found_port(*state_, port, config_file_); };
    actions.log = [this](std::string_view line) { log_.emplace_back(line); };
    loop_.emplace(state_, std::move(actions));
    // The acceptor is moved into the relay; the by-name test makes a new one before each start().
    asio::co_spawn(io_, relay::serve(state_, std::move(relay_acceptor_)), asio::detached);
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    // The completion handler keeps the value or the exception and stops io_, so run_for returns
    // once this work ends while the greeter and relay coroutines stay suspended for the next run.
    std::optional<T> out;
    std::exception_ptr error;
    asio::co_spawn(io_, std::move(work), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) out = std::move(value);
      io_.stop();
    });
    // An io_context stopped by an earlier run must be restarted before it runs again.
    io_.restart();
    io_.run_for(60s);
    if (error) std::rethrow_exception(error);
    // run_for reached its 60 s bound without the handler having been called.
    if (!out) throw std::runtime_error("the work did not finish within 60 s");
    return std::move(*out);
  }

  // Clears log_ so log checks see only this cycle's lines; returns the duration the cycle yields,
  // 15 s or 3 s in these tests.
  std::chrono::seconds cycle() {
    log_.clear();
    return run(loop_->cycle());
  }

  bool logged(const std::string& line) const { return std::find(log_.begin(), log_.end(), line) != log_.end(); }

  struct RelayResult {
    std::string received;
    Outcome outcome = Outcome::Failed;
    // Set from the relay's record, or to "no journal record" when none appears.
    std::optional<std::string> error;
  };

  // One program connection redirected to the relay, towards the greeter: what
  // the program received and the journal record the relay filed for it.
  RelayResult relay_connection() {
    return run([this]() -> asio::awaitable<RelayResult> {
      using namespace asio::experimental::awaitable_operators;
      auto executor = co_await asio::this_coro::executor;
      // The client is bound before connecting so its local port is known; the NAT entry under that
      // port, naming the greeter as destination, is in place before the relay sees the connection.
      tcp::socket client(executor, tcp::endpoint(kLoopback, 0));
      NatEntry entry;
      entry.process = "client";
      entry.dest_addr = htonl(INADDR_LOOPBACK);
      entry.dest_port = greeter_port_;
      state_->nat.insert(client.local_endpoint().port(), entry);
      // A new record shows up as a change of this sequence number.
      const std::uint64_t before = state_->journal.last_seq();

      RelayResult result;
      auto [connect_ec] = co_await client.async_connect(tcp::endpoint(kLoopback, relay_port_), kNoThrow);
      if (!connect_ec) {
        asio::steady_timer limit(executor, 10s);
        char buffer[64];
        // Reads until the greeting's length has arrived; the || races each read against the 10 s
        // timer, and index 1 means the timer won.
        while (result.received.size() < kGreeting.size()) {
          auto step = co_await (client.async_read_some(asio::buffer(buffer), kNoThrow) || limit.async_wait(kNoThrow));
          if (step.index() == 1) break;
          auto [ec, n] = std::get<0>(step);
          result.received.append(buffer, n);
          if (ec) break;
        }
      }
      std::error_code ignored;
      // Ending our send side lets the relay finish the connection and file its record.
      client.shutdown(tcp::socket::shutdown_send, ignored);

      asio::steady_timer poll(executor);
      // Up to 500 polls of 10 ms, about 5 s, for the journal to move.
      for (int i = 0; i < 500 && state_->journal.last_seq() == before; ++i) {
        poll.expires_after(10ms);
        co_await poll.async_wait(kNoThrow);
      }
      const auto records = state_->journal.newest(1);
      // Only the newest record is read, which fits as long as one connection runs at a time.
      if (state_->journal.last_seq() != before && !records.empty()) {
        result.outcome = records[0].outcome;
        result.error = records[0].error;
      } else {
        result.error = "no journal record";
      }
      client.close(ignored);
      co_return result;
    }());
  }

  asio::io_context io_;
  tcp::acceptor greeter_{io_, tcp::endpoint(kLoopback, 0)};
  tcp::acceptor relay_acceptor_{io_, tcp::endpoint(kLoopback, 0)};
  std::uint16_t greeter_port_ = 0;
  std::uint16_t relay_port_ = 0;
  std::filesystem::path dir_;
  std::filesystem::path config_file_;

  std::shared_ptr<SharedState> state_;
  std::optional<probe::ProbeLoop> loop_;
  std::set<std::uint16_t> visible_;  // the ports discovery may see
  std::vector<std::uint16_t> well_known_;
  std::vector<std::string> known_programs_;
  std::vector<std::vector<ProxyCandidate>> listed_;
  std::vector<std::string> log_;
};

TEST_F(ProbeMicrosocks, ALiveProxyIsFoundAliveAndCarriesTheConnection) {
  Microsocks proxy;
  ASSERT_TRUE(proxy.running());
  start(base_config(proxy.port()));

  // A healthy proxy: the next check in 15 s and exactly one log line.
  EXPECT_EQ(cycle(), 15s);
  EXPECT_TRUE(state_->outbound_alive());
  EXPECT_EQ(log_, std::vector<std::string>{"прокси 127.0.0.1:" + std::to_string(proxy.port()) + " доступен"});

  const auto through = relay_connection();
  EXPECT_EQ(through.received, kGreeting);
  EXPECT_EQ(through.outcome, Outcome::Proxy) << through.error.value_or("");
}

class StoppedProxy : public ProbeMicrosocks, public ::testing::WithParamInterface<OnProxyDown> {};

TEST_P(StoppedProxy, IsFoundDeadOnTheThirdFailingCycleAndTheRelayAppliesOnProxyDown) {
  Microsocks proxy;
  ASSERT_TRUE(proxy.running());
  Config config = base_config(proxy.port());
  config.on_proxy_down = GetParam();
  start(config);
  ASSERT_EQ(cycle(), 15s);

  // Two failing cycles keep the 15 s pause and the outbound alive; the relay still sends
  // connections to the stopped proxy.
  proxy.stop();
  EXPECT_EQ(cycle(), 15s);
  EXPECT_EQ(cycle(), 15s);
  EXPECT_TRUE(state_->outbound_alive());
  EXPECT_EQ(relay_connection().outcome, Outcome::Failed);  // still routed to the dead proxy

  // The third failure marks the outbound down and shortens the pause to 3 s.
  EXPECT_EQ(cycle(), 3s);
  EXPECT_FALSE(state_->outbound_alive());
  EXPECT_EQ(log_, std::vector<std::string>{"прокси 127.0.0.1:" + std::to_string(proxy.port()) + " не отвечает"});

  const auto after = relay_connection();
  // block refuses the connection and sends nothing; direct reaches the greeter without the proxy.
  if (GetParam() == OnProxyDown::block) {
    EXPECT_EQ(after.outcome, Outcome::Blocked);
    EXPECT_EQ(after.received, "");
  } else {
    EXPECT_EQ(after.outcome, Outcome::Direct) << after.error.value_or("");
    EXPECT_EQ(after.received, kGreeting);
  }
}

INSTANTIATE_TEST_SUITE_P(OnDown, StoppedProxy, ::testing::Values(OnProxyDown::block, OnProxyDown::direct));

struct SearchCase {
  const char* name;
  bool configured_port;  // a dead fixed port, or 0 (search at every start)
  bool known_program;    // microsocks listed as a known proxy program
  Kind kind;
};

class AutoDetect : public ProbeMicrosocks, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(AutoDetect, AProxyOnACandidatePortIsFoundUsedAndSavedOnlyForAFixedPort) {
  Microsocks found;
  ASSERT_TRUE(found.running());
  // free_port() leaves nothing listening there, so the fixed port is dead; 0 means no fixed port.
  const std::uint16_t dead = GetParam().configured_port ? free_port() : 0;
  Config config = base_config(dead);
  config.proxy.auto_detect = true;
  start(config);
  // The relay's listener is visible too, so discovery sees it in the table and has to pass it
  // over.
  visible_ = {found.port(), relay_port_};
  well_known_ = {found.port()};
  if (GetParam().known_program) known_programs_ = {"microsocks"};

  EXPECT_EQ(cycle(), 15s);
  const std::string port = std::to_string(found.port());
  EXPECT_TRUE(logged("прокси найден на порту " + port + " (" + discover::to_string(GetParam().kind) + ")"));
  EXPECT_TRUE(logged("прокси 127.0.0.1:" + port + " доступен"));
  EXPECT_EQ(state_->proxy_port(), found.port());
  EXPECT_TRUE(state_->outbound_alive());

  const auto through = relay_connection();
  EXPECT_EQ(through.outcome, Outcome::Proxy) << through.error.value_or("");
  EXPECT_EQ(through.received, kGreeting);

  // Only a fixed port is replaced in the saved config; a searched one is used but nothing is
  // written.
  if (GetParam().configured_port) {
    auto saved = load_config(config_file_);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved->proxy.port, found.port());
    EXPECT_EQ(state_->config_copy().proxy.port, found.port());
  } else {
    EXPECT_FALSE(std::filesystem::exists(config_file_));
    EXPECT_EQ(state_->config_copy().proxy.port, 0);
  }

  // The next cycle checks the found proxy directly: no second search, no second line.
  const auto searches = listed_.size();
  cycle();
  EXPECT_EQ(listed_.size(), searches);
  EXPECT_FALSE(logged("прокси найден на порту " + port + " (" + discover::to_string(GetParam().kind) + ")"));
}

INSTANTIATE_TEST_SUITE_P(Cases, AutoDetect,
                         ::testing::Values(SearchCase{"FixedPortWellKnown", true, false, Kind::WellKnown},
                                           SearchCase{"SearchedPortKnownProgram", false, true, Kind::KnownClient}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProbeMicrosocks, AListenerThatCannotReachTheTargetIsOnlyTheFallback) {
  // Asks for a login we do not have: it greets, but opens nothing for us.
  Microsocks locked({"-u", "someone", "-P", "elsewise"});
  Microsocks open;
  ASSERT_TRUE(locked.running());
  ASSERT_TRUE(open.running());
  Config config = base_config(free_port());
  config.proxy.auto_detect = true;
  start(config);
  visible_ = {locked.port(), open.port()};
  well_known_ = {locked.port()};  // tried first, as WellKnown before Listening
  const std::string locked_port = std::to_string(locked.port());
  const std::string target = "127.0.0.1:" + std::to_string(greeter_port_);

  // The locked port is tried first and rejected; the open one, seen only as Listening, is taken.
  cycle();
  EXPECT_TRUE(logged("порт " + locked_port + ": SOCKS5 отвечает, но до " + target + " через него не достучаться"));
  EXPECT_TRUE(logged("прокси найден на порту " + std::to_string(open.port()) + " (Listening)"));
  EXPECT_EQ(state_->proxy_port(), open.port());

  // With the open one gone, the locked one is all there is.
  open.stop();
  // With no proxy that reaches the target, the locked one is used as the fallback and still counts
  // as alive.
  cycle();
  EXPECT_TRUE(logged("ни один прокси не пропускает наружу, работаю через порт " + locked_port));
  EXPECT_TRUE(logged("прокси найден на порту " + locked_port + " (WellKnown)"));
  EXPECT_EQ(state_->proxy_port(), locked.port());
  EXPECT_TRUE(state_->outbound_alive());
}

TEST_F(ProbeMicrosocks, TheRelaysOwnPortIsNeverACandidate) {
  Microsocks as_relay_port;  // listens on the port the settings give the relay
  Microsocks other;
  ASSERT_TRUE(as_relay_port.running());
  ASSERT_TRUE(other.running());
  Config config = base_config(as_relay_port.port());  // even as the configured port
  config.proxy.auto_detect = true;
  start(config);
  // The relay is told to listen on the proxy's port after start(), and the proxy in use is
  // switched to a dead port, which forces a search.
  state_->update_config([&](Config& c) { c.listen_port = as_relay_port.port(); });
  state_->switch_proxy_port(free_port());  // the port in use has died
  visible_ = {as_relay_port.port(), other.port()};
  well_known_ = {as_relay_port.port()};

  cycle();
  ASSERT_EQ(listed_.size(), 1u);
  // No candidate in the one search may be the relay's own port, even as the configured one.
  for (const auto& c : listed_[0]) EXPECT_NE(c.port, as_relay_port.port());
  EXPECT_EQ(state_->proxy_port(), other.port());
  EXPECT_TRUE(logged("прокси найден на порту " + std::to_string(other.port()) + " (Listening)"));
}

}  // namespace

// The proxy by name: looked up when it is used, by the probe and by the relay;
// a name that does not resolve is the proxy's failure, logged and filed, and
// never some other local listener's turn.
TEST_F(ProbeMicrosocks, AProxyGivenByNameIsLookedUpWhenUsed) {
  Microsocks proxy;
  ASSERT_TRUE(proxy.running());
  // A label longer than 63 bytes: the resolver refuses it without asking any server.
  const std::string unresolvable = std::string(64, 'q') + ".invalid";
  const struct {
    std::string host;
    bool reachable;
  } cases[] = {{"localhost", true}, {"127.0.0.1", true}, {unresolvable, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // start() moved the previous acceptor into its relay, so each case needs a new one and port.
    relay_acceptor_ = tcp::acceptor(io_, tcp::endpoint(kLoopback, 0));
    relay_port_ = relay_acceptor_.local_endpoint().port();
    Config config = base_config(proxy.port());
    config.proxy.host = c.host;
    start(config);
    const std::string server = c.host + ":" + std::to_string(proxy.port());

    EXPECT_EQ(cycle(), 15s);
    const auto through = relay_connection();
    if (c.reachable) {
      EXPECT_EQ(log_, std::vector<std::string>{"прокси " + server + " доступен"});
      EXPECT_EQ(through.outcome, Outcome::Proxy) << through.error.value_or("");
      EXPECT_EQ(through.received, kGreeting);
    } else {
      const std::string failure = "прокси " + server + " недоступен: имя " + c.host + " не разрешилось";
      EXPECT_TRUE(logged(failure));
      EXPECT_EQ(through.outcome, Outcome::Failed);
      EXPECT_EQ(through.error, failure);
      EXPECT_EQ(through.received, "");
      // The third failing check turns the outbound down, as for a silent proxy.
      cycle();
      EXPECT_EQ(cycle(), 3s);
      EXPECT_FALSE(state_->outbound_alive());
      EXPECT_TRUE(logged("прокси " + server + " не отвечает"));
    }
  }
}
