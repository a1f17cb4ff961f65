#include "helper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "../support/peers.h"

// The supervisor with real child processes: our xray stand-in, and small
// shell scripts that die at once or never open their port. Its clock is the
// test's own, so the pauses between attempts (2, 4, 8 s ...) cost nothing;
// only the readiness wait is real, cut to one second.

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FakeClock {
 public:
  MonotonicClock::time_point now() const { return start_ + offset_.load(); }
  void advance(std::chrono::seconds s) { offset_ = offset_.load() + s; }

 private:
  MonotonicClock::time_point start_ = MonotonicClock::now();
  std::atomic<std::chrono::seconds> offset_{0s};
};

class LogSink {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int count(std::string_view text) const {
    int n = 0;
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

VlessCfg test_vless() {
  VlessCfg v;
  v.server = "127.0.0.1";
  v.port = 9;  // the forwarder is not used here
  v.uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  v.sni = "www.example.org";
  v.public_key = "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc";
  return v;
}

bool process_alive(std::uint32_t pid) { return pid != 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config config;
    config.outbound = OutboundKind::vless;
    config.vless = test_vless();
    state_ = SharedState::create(std::move(config));
    run_folder_ = dir_.path() / "run";
  }

  void TearDown() override { destroy(); }

  // The executable the supervisor finds: the stand-in, or a script.
  void use_standin() { executable_ = fs::path(XRAY_STANDIN); }
  void use_script(const std::string& body) {
    executable_ = dir_.path() / "xray-script";
    std::ofstream(*executable_) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(*executable_, fs::perms::owner_all);
  }
  void no_executable() { executable_.reset(); }

  helper::Supervisor& supervisor() {
    if (!supervisor_) {
      helper::Options options;
      options.now = [this] { return clock_.now(); };
      options.find_executable = [this] { return executable_; };
      options.config_folder = [this] { return Result<fs::path>(run_folder_); };
      options.log = [sink = sink_](std::string_view line) { sink->add(line); };
      options.ready_limit = 1s;
      options.ready_poll = 20ms;
      if (local_port_) options.pick_local_port = [port = *local_port_] { return Result<std::uint16_t>(port); };
      supervisor_ = std::make_unique<helper::Supervisor>(state_, std::move(options));
    }
    return *supervisor_;
  }

  // One pass on the supervisor's strand, bounded.
  void pass() {
    auto done = asio::co_spawn(strand_, supervisor().pass(), asio::use_future);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    done.get();
  }

  void destroy() {
    if (!supervisor_) return;
    auto done = asio::post(strand_, asio::use_future([this] { supervisor_.reset(); }));
    done.wait_for(10s);
  }

  bool run_config_left() const { return fs::exists(run_folder_ / helper::kRunConfigName); }

  peers::TempDir dir_;
  fs::path run_folder_;
  peers::Background background_{2};
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(background_.io());
  FakeClock clock_;
  std::shared_ptr<LogSink> sink_ = std::make_shared<LogSink>();
  std::shared_ptr<SharedState> state_;
  std::optional<fs::path> executable_;
  std::optional<std::uint16_t> local_port_;  // the helper's port, when the test picks it
  std::unique_ptr<helper::Supervisor> supervisor_;
};

TEST_F(SupervisorTest, StartsTheHelperAndPublishesItsPort) {
  use_standin();
  pass();
  ASSERT_TRUE(supervisor().running()) << state_->helper_error();
  const std::uint32_t pid = state_->helper_pid();
  const std::uint16_t port = state_->helper_local_port();
  EXPECT_NE(port, 0);
  EXPECT_TRUE(process_alive(pid));
  EXPECT_EQ(state_->helper_error(), "");
  EXPECT_EQ(sink_->count(fmt::format("выход VLESS + Reality: 127.0.0.1:9 (помощник xray, pid {}, локальный порт {})",
                                     pid, port)),
            1);
  EXPECT_TRUE(peers::wait_for_port(port, 1s));
  // The file with the UUID is gone once the helper is ready; its folder is the user's alone.
  EXPECT_FALSE(run_config_left());
  EXPECT_EQ(fs::status(run_folder_).permissions() & fs::perms::all, fs::perms::owner_all);

  destroy();
  EXPECT_EQ(state_->helper_local_port(), 0);
  EXPECT_EQ(state_->helper_pid(), 0u);
  EXPECT_FALSE(process_alive(pid));
}

// The run folder is the program's own: a link the user put in its place is
// refused, and the folder it points to keeps its rights and gets no file.
TEST_F(SupervisorTest, ARunFolderThatIsALinkIsRefused) {
  use_standin();
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, static_cast<fs::perms>(0755));
  fs::create_directory_symlink(elsewhere, run_folder_);
  pass();
  EXPECT_FALSE(supervisor().running());
  EXPECT_EQ(state_->helper_error(),
            fmt::format("нет папки для конфигурации xray: папка {} — ссылка", run_folder_.string()));
  EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(SupervisorTest, HelperSeesItsArgumentsAndAnOwnerOnlyFile) {
  // Prints what it was given, then ends: the start fails with its words.
  use_script("echo \"$1 $2 $(stat -c %a \"$3\") $(basename \"$3\")\"; pwd; exit 0");
  pass();
  EXPECT_FALSE(supervisor().running());
  EXPECT_EQ(state_->helper_error(),
            fmt::format("xray сразу завершился (код 0): run -config 600 xray-run.json | {}",
                        executable_->parent_path().string()));
  EXPECT_FALSE(run_config_left());
}

TEST_F(SupervisorTest, AHelperThatDiesAtOnceIsRetriedAfterTwoFourAndEightSeconds) {
  const fs::path count = dir_.path() / "starts";
  use_script("echo start >> '" + count.string() + "'; echo boom; echo again; exit 3");
  const auto starts = [&] {
    std::ifstream in(count);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  // Passes once a second for 15 seconds of the supervisor's clock.
  std::vector<int> attempts_at;
  for (int second = 0; second <= 15; ++second) {
    const int before = starts();
    pass();
    if (starts() > before) attempts_at.push_back(second);
    clock_.advance(1s);
  }
  EXPECT_EQ(attempts_at, (std::vector<int>{0, 2, 6, 14}));
  EXPECT_EQ(state_->helper_error(), "xray сразу завершился (код 3): boom | again");
  EXPECT_EQ(sink_->count("помощник xray не запустился: xray сразу завершился (код 3): boom | again"), 4);
  EXPECT_EQ(supervisor().pause(), 16s);  // 2, 4, 8, then 16
  EXPECT_FALSE(run_config_left());
}

TEST_F(SupervisorTest, AHelperThatNeverOpensItsPortIsEndedAfterTheWait) {
  const fs::path pid_file = dir_.path() / "pid";
  use_script("echo $$ > '" + pid_file.string() + "'; exec sleep 30");
  pass();
  EXPECT_FALSE(supervisor().running());
  EXPECT_EQ(state_->helper_error(), "xray не открыл локальный порт за 1 с");
  EXPECT_FALSE(run_config_left());
  const std::string pid_text = peers::read_file(pid_file);
  ASSERT_FALSE(pid_text.empty());
  EXPECT_FALSE(process_alive(static_cast<std::uint32_t>(std::stoul(pid_text))));
  EXPECT_EQ(state_->helper_local_port(), 0);
}

TEST_F(SupervisorTest, ChangedSettingsRestartTheHelper) {
  use_standin();
  pass();
  ASSERT_TRUE(supervisor().running());
  const std::uint32_t first = supervisor().pid();

  pass();  // nothing changed
  EXPECT_EQ(supervisor().pid(), first);

  state_->update_config([](Config& c) { c.vless.sni = "another.example.org"; });
  pass();
  EXPECT_EQ(sink_->count("настройки VLESS изменились или выход больше не нужен — перезапускаю помощника xray"), 1);
  EXPECT_FALSE(process_alive(first));
  // Started again at once, in the same pass, with the new settings.
  ASSERT_TRUE(supervisor().running());
  EXPECT_NE(supervisor().pid(), first);
  EXPECT_EQ(supervisor().pause(), 1s);
}

TEST_F(SupervisorTest, OutboundSwitchedAwayStopsTheHelperForGood) {
  use_standin();
  pass();
  ASSERT_TRUE(supervisor().running());
  const std::uint32_t pid = supervisor().pid();
  state_->update_config([](Config& c) { c.outbound = OutboundKind::socks5; });
  for (int i = 0; i < 3; ++i) {
    pass();
    clock_.advance(5s);
  }
  EXPECT_FALSE(supervisor().running());
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(state_->helper_local_port(), 0);
  EXPECT_EQ(sink_->count("выход VLESS + Reality"), 1);
}

TEST_F(SupervisorTest, ADeathIsReportedAndTheNextPauseDependsOnTheUptime) {
  use_standin();
  pass();
  ASSERT_TRUE(supervisor().running());
  clock_.advance(61s);
  ::kill(static_cast<pid_t>(supervisor().pid()), SIGKILL);
  // Seen on the next pass once the kernel has it dead.
  for (int i = 0; i < 100 && supervisor().running(); ++i) {
    std::this_thread::sleep_for(10ms);
    pass();
  }
  ASSERT_FALSE(supervisor().running());
  const std::string error = state_->helper_error();
  EXPECT_EQ(error.rfind("xray остановился (сигнал 9) через 61 с: standin xray: socks 127.0.0.1:", 0), 0u) << error;
  EXPECT_EQ(supervisor().pause(), 1s);  // a late death starts again after 1 s
  EXPECT_EQ(state_->helper_pid(), 0u);

  clock_.advance(1s);
  pass();
  ASSERT_TRUE(supervisor().running());
  clock_.advance(5s);
  ::kill(static_cast<pid_t>(supervisor().pid()), SIGKILL);
  for (int i = 0; i < 100 && supervisor().running(); ++i) {
    std::this_thread::sleep_for(10ms);
    pass();
  }
  EXPECT_EQ(supervisor().pause(), 2s);  // an early one doubles the pause
}

TEST_F(SupervisorTest, AMissingExecutableIsReportedOnce) {
  no_executable();
  for (int i = 0; i < 5; ++i) {
    pass();
    clock_.advance(31s);
  }
  const char* text = "не найден xray.exe рядом с программой — выход VLESS недоступен. Переустановите Quillmesh";
  EXPECT_EQ(sink_->count(text), 1);
  EXPECT_EQ(state_->helper_error(), text);
  EXPECT_FALSE(supervisor().running());
}

TEST_F(SupervisorTest, AnExecutableThatCannotRunIsAStartFailure) {
  executable_ = dir_.path() / "not-a-program";
  std::ofstream(*executable_) << "plain text";
  pass();
  EXPECT_EQ(state_->helper_error().rfind(fmt::format("не запускается {}: ", executable_->string()), 0), 0u)
      << state_->helper_error();
  EXPECT_FALSE(run_config_left());
  EXPECT_EQ(supervisor().pause(), 2s);
}

// Another local program took the helper's port first: that it accepts
// connections there is no sign of the helper, which could not listen.
TEST_F(SupervisorTest, AForeignListenerOnThePortIsNotTheHelper) {
  use_standin();
  asio::io_context io;
  asio::ip::tcp::acceptor foreign(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  local_port_ = foreign.local_endpoint().port();
  pass();
  EXPECT_FALSE(supervisor().running());
  EXPECT_EQ(state_->helper_local_port(), 0);
  EXPECT_EQ(state_->helper_pid(), 0u);
  const std::string error = state_->helper_error();
  EXPECT_EQ(error.rfind(fmt::format("xray сразу завершился (код 1): cannot listen on 127.0.0.1:{}: ", *local_port_), 0),
            0u)
      << error;
  EXPECT_EQ(sink_->count("выход VLESS + Reality"), 0);
  EXPECT_FALSE(run_config_left());
}

// A helper that writes a line of bad bytes and then a lot more: both pipes
// are read to their ends, or it would block on a full pipe and never open
// its port.
TEST_F(SupervisorTest, BothPipesAreDrainedPastABadLine) {
  const std::string standin = XRAY_STANDIN;
  use_script("printf 'bad \\377\\376 out\\n'; head -c 300000 /dev/zero | tr '\\0' o | fold -w 100\n"
             "printf 'bad \\377 err\\n' >&2; head -c 300000 /dev/zero | tr '\\0' e | fold -w 100 >&2\n"
             "exec '" + standin + "' \"$@\"");
  pass();
  ASSERT_TRUE(supervisor().running()) << state_->helper_error();
  EXPECT_EQ(sink_->count("xray: bad \uFFFD\uFFFD out"), 1);
  EXPECT_EQ(sink_->count("xray: bad \uFFFD err"), 1);
  // The first 60 lines of each pipe reach the log, however they began.
  EXPECT_EQ(sink_->count("xray: " + std::string(100, 'o')), 59);
  EXPECT_EQ(sink_->count("xray: " + std::string(100, 'e')), 59);
}

}  // namespace
