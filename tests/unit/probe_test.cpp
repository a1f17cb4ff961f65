/*
 * Tests probe::ProbeLoop one cycle at a time against fakes injected through probe::Actions. A map
 * of fake proxies keyed by port answers the greeting and the deep check, a settable result stands
 * for the tunnel, and vectors record every call and log line. ProbeTest builds SharedState and the
 * loop on first use, so a test must change config_ before its first state() or loop() call.
 * cycle() clears the log, runs one cycle on a fresh io_context and returns the wait the loop asks
 * for before the next cycle. Further suites check probe_target parsing and relay::save_found_port,
 * including that a held write does not block rule decisions.
 */
#include "probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <future>
#include <thread>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "budget.h"
#include "state.h"

// The cycle runs against a fake world: proxies by port, a tunnel, a helper,
// a candidate list, a log, and the tables' clock. Nothing here waits for real
// except the two time-limit cases (20 ms each).

namespace {

using namespace std::chrono_literals;
using discover::ProxyCandidate;
using discover::Kind;
using net::tcp;
using probe::Status;

// as_tuple makes the timer's completion arrive as a value instead of a thrown error, so a
// cancelled wait ends quietly.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::uint16_t kConfiguredPort = 1080;

// Runs one awaitable to completion on its own io_context and returns its value. An exception from
// the coroutine is caught by the completion handler and rethrown after io.run() returns, so it
// surfaces in the test.
template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) out = std::move(value);
  });
  io.run();
  if (error) std::rethrow_exception(error);
  // out is filled whenever no error was captured, so the dereference follows a successful
  // completion.
  return std::move(*out);
}

// Stands for a peer that never answers. The hour-long timer outlasts the 20 ms greeting and tunnel
// limits set in actions(), so only the loop's own limit ends the wait.
asio::awaitable<void> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(kNoThrow);
}

// Every flag defaults to false, so a port mapped to {} neither greets nor reaches. A port absent
// from proxies_ fails both checks as well.
struct FakeProxy {
  bool speaks = false;
  bool reaches = false;
  bool hangs = false;  // never answers the greeting
  // When set, the fake calls budget::note_shortage before failing. This is how the loop can tell a
  // descriptor shortage from a fault of the proxy.
  bool starved = false;  // the deep check fails for lack of descriptors
};

// One recorded call of reaches_through, kept so tests can check the endpoint, credentials and
// target text the loop used.
struct DeepCheck {
  tcp::endpoint proxy;
  std::optional<socks5::Credentials> credentials;
  std::string target;
};

class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() {
    Config config;
    config.outbound = OutboundKind::socks5;
    config.proxy.host = "127.0.0.1";
    config.proxy.port = kConfiguredPort;
    config.proxy.probe_target = "probe.example:8443";
    config.proxy.auto_detect = false;
    config.trojan.server = "t.example";
    config.trojan.port = 4443;
    config.trojan.password = "secret";
    config.vless.server = "v.example";
    config.vless.port = 5443;
    config.vless.uuid = "1b9e5a4c-0000-4000-8000-000000000001";
    config.vless.public_key = "pk";
    config.vless.sni = "www.example.com";
    config_ = config;
  }

  // Created once and cached. The clock lambda reads now_ through this, so advancing now_ later
  // moves the tables' time. After creation, config changes must go through update_config.
  std::shared_ptr<SharedState>& state() {
    if (!state_) state_ = SharedState::create(config_, [this] { return now_; });
    return state_;
  }

  // Also created on first use. A test may emplace loop_ itself with altered actions first, and
  // this then returns that loop.
  probe::ProbeLoop& loop() {
    if (!loop_) loop_.emplace(state(), actions());
    return *loop_;
  }

  // Returns the delay the cycle asks for. The tests expect 15s while the status is alive and 3s
  // once it is published down.
  std::chrono::seconds cycle() {
    log_.clear();
    return run(loop().cycle());
  }

  probe::Actions actions() {
    probe::Actions a;
    // Each greeted port is recorded before the answer. An unknown port answers false at once; a
    // hanging one waits until the loop's limit cuts it off.
    a.speaks_socks5 = [this](tcp::endpoint at) -> asio::awaitable<bool> {
      greeted_.push_back(at.port());
      const auto it = proxies_.find(at.port());
      if (it == proxies_.end()) co_return false;
      if (it->second.hangs) co_await wait_forever();
      co_return it->second.speaks;
    };
    a.reaches_through = [this](tcp::endpoint at, std::optional<socks5::Credentials> credentials,
                               net::Target target) -> asio::awaitable<bool> {
      // Every deep check is recorded, starved ones included, before the answer is chosen.
      deep_.push_back({at, credentials, target.text()});
      const auto it = proxies_.find(at.port());
      if (it != proxies_.end() && it->second.starved) {
        budget::note_shortage();
        co_return false;
      }
      co_return it != proxies_.end() && it->second.reaches;
    };
    // Records server and target of each attempt and returns tunnel_ as is, so setting tunnel_ to
    // fail(...) makes every attempt fail.
    a.open_tunnel = [this](TrojanCfg cfg, net::Target target) -> asio::awaitable<Result<void>> {
      tunnel_targets_.push_back(cfg.server + " " + target.text());
      if (tunnel_hangs_) co_await wait_forever();
      co_return tunnel_;
    };
    // Records its arguments so a test can check the configured port, the relay port and the
    // process id the loop passes in.
    a.candidates = [this](std::uint16_t configured, std::uint16_t relay, std::uint32_t pid) {
      candidate_calls_.push_back({configured, relay, pid});
      return candidates_;
    };
    // Each save is recorded, even when save_result_ makes it fail.
    a.save_found_port = [this](std::uint16_t port) -> Result<void> {
      saved_.push_back(port);
      return save_result_;
    };
    a.log = [this](std::string_view line) { log_.emplace_back(line); };
    // Short limits keep the hang cases to about 20 ms each. The Trojan test shows that the tunnel
    // limit is reported rounded up to 1s.
    a.greeting_limit = 20ms;
    a.tunnel_limit = 20ms;
    return a;
  }

  // Pushes Failed records into the shared journal. The tests show that five new failures since the
  // last deep check bring the next deep check forward.
  void add_failed_connections(int n) {
    for (int i = 0; i < n; ++i) {
      JournalRecord r;
      r.outcome = Outcome::Failed;
      state()->journal.push(r);
    }
  }

  // How many deep checks one more cycle runs.
  std::size_t deep_checks_in_next_cycle() {
    // Counted as the growth of deep_ across exactly one cycle.
    const auto before = deep_.size();
    cycle();
    return deep_.size() - before;
  }

  Config config_;
  // Every table entry is stamped with this time. The clean-up test moves it forward to age
  // entries.
  MonotonicClock::time_point now_ = MonotonicClock::time_point{} + 10h;
  std::shared_ptr<SharedState> state_;
  std::optional<probe::ProbeLoop> loop_;

  std::map<std::uint16_t, FakeProxy> proxies_;
  // Succeeds by default, so a Trojan tunnel comes up unless a test sets a failure.
  Result<void> tunnel_ = Result<void>{};
  bool tunnel_hangs_ = false;
  std::vector<ProxyCandidate> candidates_;
  Result<void> save_result_ = Result<void>{};

  std::vector<std::uint16_t> greeted_;
  std::vector<DeepCheck> deep_;
  std::vector<std::string> tunnel_targets_;
  std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> candidate_calls_;
  std::vector<std::uint16_t> saved_;
  std::vector<std::string> log_;
};

using Lines = std::vector<std::string>;

// --- alive logic, status lines, intervals -------------------------------------

TEST_F(ProbeTest, AliveHoldsThroughTwoFailuresFallsOnTheThirdAndOneSuccessRestoresIt) {
  // Trace: cycle 1 publishes alive with a 15s wait. Failures 1 and 2 keep alive and log nothing.
  // Failure 3 publishes NotAlive, logs once and shortens the wait to 3s.
  proxies_[kConfiguredPort] = {.speaks = true, .reaches = true};
  EXPECT_FALSE(state()->outbound_alive());

  EXPECT_EQ(cycle(), 15s);
  EXPECT_TRUE(state()->outbound_alive());
  EXPECT_EQ(log_, Lines{"прокси 127.0.0.1:1080 доступен"});

  proxies_.clear();  // the proxy stops
  for (int failing = 1; failing <= 2; ++failing) {
    EXPECT_EQ(cycle(), 15s) << failing;
    EXPECT_TRUE(state()->outbound_alive()) << failing;
    EXPECT_EQ(log_, Lines{}) << failing;
    EXPECT_EQ(loop().failures(), failing);
  }
  EXPECT_EQ(cycle(), 3s);
  EXPECT_FALSE(state()->outbound_alive());
  EXPECT_EQ(log_, Lines{"прокси 127.0.0.1:1080 не отвечает"});
  EXPECT_EQ(loop().published(), Status::NotAlive);

  // A fourth failure while already down: still 3s, and no repeated line.
  EXPECT_EQ(cycle(), 3s);  // still down: no new line
  EXPECT_EQ(log_, Lines{});

  proxies_[kConfiguredPort] = {.speaks = true, .reaches = true};
  EXPECT_EQ(cycle(), 15s);
  EXPECT_TRUE(state()->outbound_alive());
  EXPECT_EQ(log_, Lines{"прокси 127.0.0.1:1080 доступен"});
  // One success resets the failure count to 0 and logs the alive line again.
  EXPECT_EQ(loop().failures(), 0);
}

// With no proxy at all, the first cycle still publishes Alive, because one failure is below the
// three needed to fall and Unknown must give way to a status. The third cycle brings the fall.
TEST_F(ProbeTest, TheFirstCyclePublishesEvenWithTheOutboundAlreadyDown) {
  EXPECT_EQ(loop().published(), Status::Unknown);
  EXPECT_EQ(cycle(), 15s);
  EXPECT_TRUE(state()->outbound_alive());  // one failure is not enough to fall
  EXPECT_EQ(log_, Lines{"прокси 127.0.0.1:1080 доступен"});
  EXPECT_EQ(loop().published(), Status::Alive);
  EXPECT_EQ(cycle(), 15s);
  EXPECT_EQ(cycle(), 3s);
  EXPECT_EQ(log_, Lines{"прокси 127.0.0.1:1080 не отвечает"});
}

// Each round is fail, fail, success. The count never reaches three, because the success resets it
// to 0.
TEST_F(ProbeTest, AFailureBetweenSuccessesStartsTheCountAgain) {
  proxies_[kConfiguredPort] = {.speaks = true, .reaches = true};
  cycle();
  for (int round = 0; round < 3; ++round) {
    proxies_[kConfiguredPort].speaks = false;
    cycle();
    cycle();
    proxies_[kConfiguredPort].speaks = true;
    cycle();
    EXPECT_TRUE(state()->outbound_alive()) << round;
  }
}

// --- the deep check ------------------------------------------------------------

TEST_F(ProbeTest, DeepCheckRunsOnTheFirstAndEveryFourthSocks5Cycle) {
  // Trace over 12 cycles: deep checks on cycles 1, 4, 8 and 12, that is, the first and then every
  // fourth SOCKS5 cycle as counted by socks5_cycles.
  proxies_[kConfiguredPort] = {.speaks = true, .reaches = true};
  std::vector<int> deep_cycles;
  for (int n = 1; n <= 12; ++n)
    if (deep_checks_in_next_cycle() > 0) deep_cycles.push_back(n);
  EXPECT_EQ(deep_cycles, (std::vector<int>{1, 4, 8, 12}));
  EXPECT_EQ(loop().socks5_cycles(), 12u);
  ASSERT_FALSE(deep_.empty());
  // With no username in the config, no credentials reach the deep check. The target is the
  // configured probe_target.
  EXPECT_EQ(deep_[0].proxy, tcp::endpoint(asio::ip::make_address("127.0.0.1"), kConfiguredPort));
  EXPECT_EQ(deep_[0].target, "probe.example:8443");
  EXPECT_EQ(deep_[0].credentials, std::nullopt);
}

// A cycle whose greeting fails does not advance the SOCKS5 count. After four silent cycles, the
// next greeting cycles are the 2nd, 3rd and 4th, and only the 4th runs a deep check.
TEST_F(ProbeTest, CyclesWithoutAGreetingAreNotCounted) {
  proxies_[kConfiguredPort] = {.speaks = true, .reaches = true};
  EXPECT_EQ(deep_checks_in_next_cycle(), 1u);  // 1st SOCKS5 cycle
  proxies_[kConfiguredPort].speaks = false;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(deep_checks_in_next_cycle(), 0u);
  proxies_[kConfiguredPort].speaks = true;
  EXPECT_EQ(deep_checks_in_next_cycle(), 0u);  // 2nd
  EXPECT_EQ(deep_checks_in_next_cycle(), 0u);  // 3rd
  EXPECT_EQ(deep_checks_in_next_cycle(), 1u);  // 4th
}

// Trace: the check on cycle 1 resets the failure count. Four added give no check; five more (nine
// since) give one. The next cycle is the 4th SOCKS5 cycle and checks anyway, and the one after
// does not.
TEST_F(ProbeTest, FailuresPilingUpBringTheDeepCheckForward) {
  proxies_[kConfiguredPort] = {.speaks = true, .reaches = true};
  EXPECT_EQ(deep_checks_in_next_cycle(), 1u);
  add_failed_connections(4);
  EXPECT_EQ(deep_checks_in_next_cycle(), 0u);  // 4 new: not enough
  add_failed_connections(5);
  EXPECT_EQ(deep_checks_in_next_cycle(), 1u);  // 5 new since the previous check
  EXPECT_EQ(deep_checks_in_next_cycle(), 1u);  // and the 4th cycle anyway
  EXPECT_EQ(deep_checks_in_next_cycle(), 0u);

  // Failures seen during a cycle without a greeting are not counted again later.
  proxies_[kConfiguredPort].speaks = false;
  // Seven new failures exceed five, yet neither the silent cycle nor the following greeting cycle
  // runs a deep check.
  add_failed_connections(7);
  EXPECT_EQ(deep_checks_in_next_cycle(), 0u);
  proxies_[kConfiguredPort].speaks = true;
  EXPECT_EQ(deep_checks_in_next_cycle(), 0u);
}

// The greeting succeeds but the deep check fails. One failure is counted, the first cycle still
// publishes alive, the reason is logged before the status line, and the configured credentials go
// to the deep check.
TEST_F(ProbeTest, AProxyThatGreetsButDoesNotReachCountsAsAFailure) {
  config_.proxy.username = "user";
  config_.proxy.password = "pass";
  proxies_[kConfiguredPort] = {.speaks = true, .reaches = false};
  cycle();
  EXPECT_EQ(log_, (Lines{"прокси на порту 1080 соглашается соединять, но до probe.example:8443 не доводит",
                         "прокси 127.0.0.1:1080 доступен"}));
  EXPECT_EQ(loop().failures(), 1);
  ASSERT_EQ(deep_.size(), 1u);
  EXPECT_EQ(deep_[0].credentials, (socks5::Credentials{"user", "pass"}));
}

// A check that failed while the process had no descriptors left says nothing
// about the proxy: the status holds however often it happens, no search is
// run, one line says why, and the next real failure counts again from where
// the count stood.
TEST_F(ProbeTest, AFailureForLackOfDescriptorsIsNoVerdict) {
  // Auto-detect is on and a working candidate waits at 7890. A search started by a starved check
  // would show up in candidate_calls_ and in a changed port.
  config_.proxy.auto_detect = true;
  candidates_ = {{7890, Kind::WellKnown}};
  proxies_[7890] = {.speaks = true, .reaches = true};
  proxies_[kConfiguredPort] = {.speaks = true, .reaches = true};
  EXPECT_EQ(cycle(), 15s);
  EXPECT_EQ(log_, Lines{"прокси 127.0.0.1:1080 доступен"});

  proxies_[kConfiguredPort].starved = true;
  // Five failures since the last check make the next cycle run its deep check at once.
  add_failed_connections(5);  // the deep check runs at once
  // Five more failures before each cycle make every cycle run a deep check that fails starved.
  // Each time the wait is 3s, the status stays alive and the count stays 0; only the first cycle
  // logs the postponement line.
  for (int i = 0; i < 5; ++i) {
    add_failed_connections(5);
    EXPECT_EQ(cycle(), 3s) << i;
    EXPECT_TRUE(state()->outbound_alive()) << i;
    EXPECT_EQ(loop().failures(), 0) << i;
    EXPECT_EQ(log_, i == 0 ? Lines{"проверка выхода отложена: у программы не осталось дескрипторов"} : Lines{}) << i;
  }
  EXPECT_TRUE(candidate_calls_.empty());
  EXPECT_EQ(state()->proxy_port(), kConfiguredPort);

  // Descriptors are back and the proxy really is gone: counted as usual.
  proxies_.erase(kConfiguredPort);
  candidates_.clear();
  // Now the greeting itself fails, and the count goes from 0, where it stood, to 1.
  cycle();
  EXPECT_EQ(loop().failures(), 1);
}

// --- the search ------------------------------------------------------------------

TEST_F(ProbeTest, SearchTakesTheFirstCandidateThatReachesTheTarget) {
  config_.proxy.auto_detect = true;
  config_.listen_port = 34567;
  // Trace: 1080 is absent and fails the greeting. 7890 greets but does not reach and is logged.
  // 9000 reaches, so it is chosen, saved and logged as found, and 9001 is never reported.
  candidates_ = {{kConfiguredPort, Kind::Configured}, {7890, Kind::WellKnown}, {9000, Kind::Listening},
                 {9001, Kind::Listening}};
  proxies_[7890] = {.speaks = true, .reaches = false};
  proxies_[9000] = {.speaks = true, .reaches = true};
  proxies_[9001] = {.speaks = true, .reaches = true};

  EXPECT_EQ(cycle(), 15s);
  EXPECT_EQ(log_, (Lines{"порт 7890: SOCKS5 отвечает, но до probe.example:8443 через него не достучаться",
                         "прокси найден на порту 9000 (Listening)", "прокси 127.0.0.1:9000 доступен"}));
  EXPECT_EQ(state()->proxy_port(), 9000);
  EXPECT_EQ(state()->proxy_server().port, 9000);
  EXPECT_EQ(saved_, std::vector<std::uint16_t>{9000});
  ASSERT_EQ(candidate_calls_.size(), 1u);
  // The candidate list is asked with the configured port, listen_port as relay, and this process's
  // id.
  EXPECT_EQ(candidate_calls_[0], std::make_tuple(kConfiguredPort, std::uint16_t{34567},
                                                 static_cast<std::uint32_t>(getpid())));
  EXPECT_EQ(loop().failures(), 0);

  // The next cycle checks the found port and has no reason to search.
  cycle();
  EXPECT_EQ(candidate_calls_.size(), 1u);
  EXPECT_EQ(log_, Lines{});
}

// The scan reads socket tables and waits for console tools: it runs on the
// blocking executor, and the loop goes on where it was.
TEST_F(ProbeTest, TheCandidateScanRunsOffTheLoopsThread) {
  // A one-thread pool serves as the blocking executor. The wrapper below records which thread ran
  // the scan.
  asio::thread_pool scans(1);
  config_.proxy.auto_detect = true;
  candidates_ = {{9000, Kind::Listening}};
  proxies_[9000] = {.speaks = true, .reaches = true};
  std::optional<std::thread::id> scanned_on;
  probe::Actions a = actions();
  a.blocking = scans.get_executor();
  // inner is a copy of the fake candidates function, and the wrapper delegates to it after noting
  // the thread.
  a.candidates = [&, inner = a.candidates](std::uint16_t configured, std::uint16_t relay, std::uint32_t pid) {
    scanned_on = std::this_thread::get_id();
    return inner(configured, relay, pid);
  };
  // Emplaced directly, so loop() returns this loop instead of one built from the default
  // actions().
  loop_.emplace(state(), std::move(a));

  EXPECT_EQ(cycle(), 15s);
  ASSERT_TRUE(scanned_on);
  EXPECT_NE(*scanned_on, std::this_thread::get_id());
  EXPECT_EQ(state()->proxy_port(), 9000);
  EXPECT_EQ(saved_, std::vector<std::uint16_t>{9000});
}

// No candidate reaches. Each greeting one is logged, and 7891 is absent and silent. The first that
// greeted, 7890, becomes the fallback: it is logged as found and keeps the status alive.
TEST_F(ProbeTest, AListenerThatCannotReachIsUsedOnlyAsTheFallback) {
  config_.proxy.auto_detect = true;
  candidates_ = {{7890, Kind::WellKnown}, {7891, Kind::WellKnown}, {9000, Kind::Listening}};
  proxies_[7890] = {.speaks = true, .reaches = false};
  proxies_[9000] = {.speaks = true, .reaches = false};

  cycle();
  EXPECT_EQ(log_, (Lines{"порт 7890: SOCKS5 отвечает, но до probe.example:8443 через него не достучаться",
                         "порт 9000: SOCKS5 отвечает, но до probe.example:8443 через него не достучаться",
                         "ни один прокси не пропускает наружу, работаю через порт 7890",
                         "прокси найден на порту 7890 (WellKnown)", "прокси 127.0.0.1:7890 доступен"}));
  EXPECT_EQ(state()->proxy_port(), 7890);
  EXPECT_TRUE(state()->outbound_alive());
}

// The fallback is the port already in use, so there is no found line and nothing is saved. The
// count stays 0 because the search settled on a port.
TEST_F(ProbeTest, ASearchSettlingOnThePortInUseWritesNoFoundLine) {
  config_.proxy.auto_detect = true;
  candidates_ = {{kConfiguredPort, Kind::Configured}};
  proxies_[kConfiguredPort] = {.speaks = true, .reaches = false};
  cycle();
  EXPECT_EQ(log_, (Lines{"прокси на порту 1080 соглашается соединять, но до probe.example:8443 не доводит",
                         "порт 1080: SOCKS5 отвечает, но до probe.example:8443 через него не достучаться",
                         "ни один прокси не пропускает наружу, работаю через порт 1080",
                         "прокси 127.0.0.1:1080 доступен"}));
  EXPECT_TRUE(saved_.empty());
  EXPECT_EQ(loop().failures(), 0);
}

// 7890 hangs past the 20 ms greeting limit and the search moves on to 9000. The found line comes
// first, so the hang wrote no line before it.
TEST_F(ProbeTest, ACandidateSilentPastTheGreetingLimitIsPassedOver) {
  config_.proxy.auto_detect = true;
  candidates_ = {{7890, Kind::WellKnown}, {9000, Kind::Listening}};
  proxies_[7890] = {.hangs = true};
  proxies_[9000] = {.speaks = true, .reaches = true};
  cycle();
  EXPECT_EQ(state()->proxy_port(), 9000);
  EXPECT_EQ(log_.front(), "прокси найден на порту 9000 (Listening)");
}

// No candidate answers the greeting. No deep check runs, nothing is saved, the port stays, and one
// failure is counted.
TEST_F(ProbeTest, NothingAnsweringLeavesTheCheckFailedAndThePortAlone) {
  config_.proxy.auto_detect = true;
  candidates_ = {{kConfiguredPort, Kind::Configured}, {7890, Kind::WellKnown}};
  cycle();
  EXPECT_EQ(loop().failures(), 1);
  EXPECT_EQ(state()->proxy_port(), kConfiguredPort);
  EXPECT_TRUE(saved_.empty());
  EXPECT_TRUE(deep_.empty());
}

// The save fails, yet the found port is used. The save error is logged between the found line and
// the status line.
TEST_F(ProbeTest, AFailedSaveIsLoggedAndThePortStillUsed) {
  config_.proxy.auto_detect = true;
  candidates_ = {{7890, Kind::WellKnown}};
  proxies_[7890] = {.speaks = true, .reaches = true};
  save_result_ = fail("нет доступа к файлу");
  cycle();
  EXPECT_EQ(log_, (Lines{"прокси найден на порту 7890 (WellKnown)",
                         "порт найден, но не сохранился в настройки: нет доступа к файлу",
                         "прокси 127.0.0.1:7890 доступен"}));
  EXPECT_EQ(state()->proxy_port(), 7890);
}

// With auto_detect false, a reaching proxy on 7890 is ignored and the candidate list is never
// asked.
TEST_F(ProbeTest, WithoutAutoDetectThereIsNoSearch) {
  candidates_ = {{7890, Kind::WellKnown}};
  proxies_[7890] = {.speaks = true, .reaches = true};
  cycle();
  EXPECT_TRUE(candidate_calls_.empty());
  EXPECT_EQ(state()->proxy_port(), kConfiguredPort);
}

// --- Trojan ------------------------------------------------------------------------

TEST_F(ProbeTest, TrojanTunnelUpIsLoggedOnceAndProbesTheTarget) {
  // For Trojan the cycle opens a tunnel to the probe target instead of greeting a SOCKS5 proxy.
  // The up line is logged only when the status changes.
  config_.outbound = OutboundKind::trojan;
  EXPECT_EQ(cycle(), 15s);
  EXPECT_EQ(log_, Lines{"туннель t.example:4443 поднят"});
  EXPECT_EQ(tunnel_targets_, Lines{"t.example probe.example:8443"});
  cycle();
  EXPECT_EQ(log_, Lines{});
  EXPECT_TRUE(greeted_.empty());
}

// Trace: cycle 1 logs the failure, then publishes alive. Cycle 2 logs the failure again. Cycle 3,
// the third failure, logs it, falls and asks for 3s. Cycle 4 logs nothing.
TEST_F(ProbeTest, TrojanFailuresAreLoggedUntilTheTunnelIsPublishedDown) {
  config_.outbound = OutboundKind::trojan;
  tunnel_ = fail("TLS: сертификат не подошёл");
  const Lines failing{"туннель t.example:4443 не поднимается: TLS: сертификат не подошёл"};
  cycle();  // the first cycle still publishes alive
  EXPECT_EQ(log_, (Lines{failing[0], "туннель t.example:4443 поднят"}));
  cycle();
  EXPECT_EQ(log_, failing);
  EXPECT_EQ(cycle(), 3s);
  EXPECT_EQ(log_, failing);  // logged while the status was still alive; no line for the fall
  cycle();
  EXPECT_EQ(log_, Lines{});
}

TEST_F(ProbeTest, TrojanTimeLimitAndMissingSettings) {
  config_.outbound = OutboundKind::trojan;
  tunnel_hangs_ = true;
  cycle();
  // The 20 ms tunnel limit appears in the line as 1s.
  EXPECT_EQ(log_.front(), "туннель t.example:4443 не ответил за 1с");  // the limit rounded up to seconds
  EXPECT_EQ(loop().failures(), 1);

  tunnel_hangs_ = false;
  // The state already exists, so an edit to config_ would no longer reach it.
  state()->update_config([](Config& c) { c.trojan.password.clear(); });
  cycle();
  EXPECT_EQ(log_, Lines{"туннель не настроен: нужны адрес сервера и пароль"});
  // Still the one earlier attempt: without a password no tunnel is tried, yet the cycle counts as
  // a failure.
  EXPECT_EQ(tunnel_targets_.size(), 1u);  // no attempt without a password
  EXPECT_EQ(loop().failures(), 2);
}

// --- VLESS -----------------------------------------------------------------------------

TEST_F(ProbeTest, VlessGoesThroughTheHelperPortWithoutCredentials) {
  // For VLESS the deep check goes to the helper's port published on the state, without the proxy
  // credentials even though they are configured.
  config_.outbound = OutboundKind::vless;
  config_.proxy.username = "user";
  config_.proxy.password = "pass";
  state()->publish_helper(0, 20999);
  // speaks stays false and the tunnel still comes up, so this path does not need the helper to
  // pass the greeting.
  proxies_[20999] = {.reaches = true};
  EXPECT_EQ(cycle(), 15s);
  EXPECT_EQ(log_, Lines{"туннель VLESS + Reality v.example:5443 поднят"});
  ASSERT_EQ(deep_.size(), 1u);
  EXPECT_EQ(deep_[0].proxy, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 20999));
  EXPECT_EQ(deep_[0].credentials, std::nullopt);
  EXPECT_EQ(deep_[0].target, "probe.example:8443");

  proxies_.clear();
  cycle();
  // The line that the tunnel passes no traffic is logged on the first failure, while the status is
  // still alive.
  EXPECT_EQ(log_, Lines{"туннель VLESS v.example:5443 не пропускает трафик"});
}

// change edits config_ before the state is created. In these cases, a helper port of 0 with no
// error gives the not-started line, and with an error it gives the failed line carrying that
// error.
struct VlessCase {
  const char* name;
  std::function<void(Config&)> change;
  std::string helper_error;
  std::uint16_t helper_port;
  std::string line;
};

class ProbeVlessTest : public ProbeTest, public ::testing::WithParamInterface<VlessCase> {};

// The reason is logged on each of the first three cycles and no deep check is made. Once the third
// cycle publishes down, the fourth logs nothing.
TEST_P(ProbeVlessTest, TheReasonIsLoggedWhileNotPublishedDown) {
  config_.outbound = OutboundKind::vless;
  GetParam().change(config_);
  state()->publish_helper(0, GetParam().helper_port);
  state()->set_helper_error(GetParam().helper_error);
  cycle();
  EXPECT_EQ(log_.front(), GetParam().line);
  EXPECT_TRUE(deep_.empty());
  cycle();
  cycle();
  EXPECT_EQ(log_, Lines{GetParam().line});
  cycle();
  EXPECT_EQ(log_, Lines{});
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, ProbeVlessTest,
    ::testing::Values(
        VlessCase{"NoServer", [](Config& c) { c.vless.server.clear(); }, "", 20999,
                  "туннель VLESS не настроен: нужна ссылка на сервер"},
        VlessCase{"NoUuid", [](Config& c) { c.vless.uuid.clear(); }, "", 20999,
                  "туннель VLESS не настроен: нужна ссылка на сервер"},
        VlessCase{"NoPublicKey", [](Config& c) { c.vless.public_key.clear(); }, "", 20999,
                  "туннель VLESS не настроен: нужна ссылка на сервер"},
        VlessCase{"NoSni", [](Config& c) { c.vless.sni.clear(); }, "", 20999,
                  "туннель VLESS не настроен: нужна ссылка на сервер"},
        VlessCase{"HelperNotStarted", [](Config&) {}, "", 0, "туннель VLESS: помощник xray ещё не запущен"},
        VlessCase{"HelperFailed", [](Config&) {}, "xray.exe не найден", 0,
                  "туннель VLESS: помощник xray не работает: xray.exe не найден"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- clean-up -----------------------------------------------------------------------------

TEST_F(ProbeTest, EveryCyclePurgesTheAgedEntriesOfEachTable) {
  // These entries are stamped at the first now_. The clock then moves an hour, and fresh entries
  // are added, so one cycle must drop only the old ones.
  state()->nat.insert(50000, NatEntry{});
  state()->learned_names.learn(0x0100000A, "old.example");
  state()->suggestions.record_candidate(0x0100000A, 443, std::nullopt, "app");
  state()->mark_quic(50001);
  state()->mark_ipv6(50002);
  // Before aging, the process table knows this process.
  ASSERT_TRUE(state()->processes.process_of(static_cast<std::uint32_t>(getpid())).has_value());

  now_ += 3600s;
  state()->nat.insert(50003, NatEntry{});  // fresh: stays
  state()->learned_names.learn(0x0200000A, "new.example");
  cycle();

  EXPECT_EQ(state()->nat.len(), 1u);
  EXPECT_TRUE(state()->nat.get(50003).has_value());
  EXPECT_EQ(state()->learned_names.size(), 1u);
  EXPECT_EQ(state()->suggestions.candidate_count(), 0u);
  EXPECT_EQ(state()->quic_marks.size(), 0u);
  EXPECT_EQ(state()->ipv6_marks.size(), 0u);
  // Every aged table is empty; only the fresh NAT and learned-name entries remain.
  EXPECT_EQ(state()->processes.size(), 0u);
}

// --- the probe target ---------------------------------------------------------------------

struct TargetCase {
  const char* text;
  const char* host;
  std::uint16_t port;
};

class ProbeTargetTest : public ::testing::TestWithParam<TargetCase> {};

// Trace: "a:b:81" splits at the last colon into host "a:b" and port 81, and "+80" and "0080" both
// parse as 80. An empty, non-numeric, out-of-range or negative suffix stays part of the host, and
// the port becomes 443.
TEST_P(ProbeTargetTest, SplitAtTheLastColonElsePort443) {
  const net::Target t = probe::probe_target(GetParam().text);
  ASSERT_TRUE(t.is_name());
  EXPECT_EQ(std::get<std::string>(t.host), GetParam().host);
  EXPECT_EQ(t.port, GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(Texts, ProbeTargetTest,
                         ::testing::Values(TargetCase{"www.example.com:443", "www.example.com", 443},
                                           TargetCase{"www.example.com:8443", "www.example.com", 8443},
                                           TargetCase{"www.example.com", "www.example.com", 443},
                                           TargetCase{"www.example.com:+80", "www.example.com", 80},
                                           TargetCase{"www.example.com:0080", "www.example.com", 80},
                                           TargetCase{"www.example.com:", "www.example.com:", 443},
                                           TargetCase{"www.example.com:http", "www.example.com:http", 443},
                                           TargetCase{"www.example.com:70000", "www.example.com:70000", 443},
                                           TargetCase{"www.example.com:-1", "www.example.com:-1", 443},
                                           TargetCase{"[::1]:8080", "[::1]", 8080},
                                           TargetCase{"a:b:81", "a:b", 81}, TargetCase{"", "", 443}));

// --- saving a found port ------------------------------------------------------------------

TEST(SaveFoundPort, StoredOnlyWhenThePortIsConfigured) {
  // The pid in the name keeps parallel processes apart; the folder is removed at the end.
  const auto dir = std::filesystem::temp_directory_path() / ("qm_probe_save_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "config.json";

  Config config;
  config.proxy.port = 1080;
  auto state = SharedState::create(config);
  // With a configured port, the save updates the state's config and writes the file, and
  // load_config reads 7890 back.
  ASSERT_TRUE(relay::save_found_port(*state, 7890, file).ok());
  EXPECT_EQ(state->config_copy().proxy.port, 7890);
  auto loaded = load_config(file);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->proxy.port, 7890);

  std::filesystem::remove(file);
  // With port 0 the save still succeeds, but the state keeps 0 and no file is written.
  config.proxy.port = 0;
  auto searching = SharedState::create(config);
  ASSERT_TRUE(relay::save_found_port(*searching, 7890, file).ok());
  EXPECT_EQ(searching->config_copy().proxy.port, 0);
  EXPECT_FALSE(std::filesystem::exists(file));

  // The parent folder does not exist: the save fails with a non-empty error.
  const auto bad = relay::save_found_port(*state, 7891, dir / "missing" / "config.json");
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().empty());
  std::filesystem::remove_all(dir);
}

// A write of config.json that the file system holds up must not hold up the
// route decisions of the capture threads and the relay.
TEST(SaveFoundPort, ADecisionCompletesWhileTheWriteIsHeld) {
  // One rule sends curl.exe to the proxy, so the decision has a rule to match.
  Config config;
  config.proxy.port = 1080;
  Rule rule;
  rule.name = "curl";
  rule.match.process = {"curl.exe"};
  rule.action = Action::proxy;
  config.rules = {rule};
  auto state = SharedState::create(config);

  std::promise<void> writing;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The writer signals writing, then blocks on released. The decision below starts only once the
  // save is held in the middle of its write.
  std::thread saver([&] {
    (void)relay::save_found_port(*state, 7890, [&](const Config&) -> Result<void> {
      writing.set_value();
      released.wait();  // a disk that does not answer
      return {};
    });
  });
  writing.get_future().wait();

  auto decision = std::async(std::launch::async, [&] {
    return state->with_config_and_rules([](const Config& c, const RuleSet& rules) {
      RuleQuery q;
      q.process_name = "curl.exe";
      q.dest_port = 443;
      return std::pair{c.default_action, evaluate(rules, q)};
    });
  });
  // Bounded: a decision stuck behind the write would wait for ever.
  const bool decided = decision.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(decided) << "the decision waited for the file";
  // Release comes before the join; without it the join would wait for ever if the decision never
  // finished.
  release.set_value();
  saver.join();
  if (decided) {
    // The decision made during the held write still matches the curl rule with the proxy action.
    EXPECT_EQ(decision.get().second, RuleAnswer(Matched{Action::proxy, 0}));
  }
  // Once the held write finishes, the state carries the found port.
  EXPECT_EQ(state->config_copy().proxy.port, 7890);
}

}  // namespace
