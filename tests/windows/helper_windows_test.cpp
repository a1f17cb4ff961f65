// The helper supervisor as a Windows program under Wine: it starts our
// helper stand-in (xray.exe) through CreateProcessW with piped output and
// the job object, sees it open its port, and ends it again. The command line
// of a started program is read back exactly as it was given.

#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "firewall.h"
#include "helper.h"
#include "paths.h"
#include "platform/paths.h"
#include "platform/win32/wide.h"
#include "winargs.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path own_folder() { return platform::executable_path()->parent_path(); }

TEST(WindowsCommandLine, ArgumentsComeBackWhole) {
  const std::vector<std::vector<std::string>> lists = {
      {"C:\\Program Files\\Quillmesh\\quillmesh.exe", "--tray"},
      {"quillmesh.exe", "--import-proxifier", "C:\\Users\\Иван Петров\\Мой профиль.ppx"},
      {"quillmesh.exe", "", "say \"hi\"", "C:\\dir with space\\", "a\\\\b", "\\\"", "tab\tin"},
  };
  for (const auto& args : lists) {
    // CommandLineToArgvW takes wide text, so the UTF-8 line is converted first. The parsed pieces
    // are converted back before they are compared with the input list.
    const std::wstring line = platform::wide::from_utf8(winargs::command_line(args));
    int count = 0;
    LPWSTR* parsed = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(parsed, nullptr);
    std::vector<std::string> back;
    for (int i = 0; i < count; ++i) back.push_back(*platform::wide::to_utf8(parsed[i]));
    LocalFree(parsed);
    EXPECT_EQ(back, args) << winargs::command_line(args);
  }
}

TEST(WindowsHelper, StartsTheHelperInItsJobAndEndsIt) {
  const fs::path standin = own_folder().parent_path() / "standin" / "xray" / "xray.exe";
  ASSERT_TRUE(fs::exists(standin)) << utf8_of(standin);
  // The folder name holds non-ASCII letters and a space, so wide-path handling is exercised. Any
  // folder left by an earlier run is removed first.
  const fs::path folder = fs::temp_directory_path() / path_from_utf8("qm помощник-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(folder);

  Config config;
  config.outbound = OutboundKind::vless;
  config.vless.server = "127.0.0.1";
  config.vless.port = 9;
  config.vless.uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  config.vless.sni = "www.example.org";
  config.vless.public_key = "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc";
  auto state = SharedState::create(std::move(config));

  std::mutex log_mutex;
  std::vector<std::string> log;
  helper::Options options;
  options.find_executable = [&] { return std::optional<fs::path>(standin); };
  options.config_folder = [&] { return Result<fs::path>(folder); };
  options.log = [&](std::string_view line) {
    std::lock_guard lock(log_mutex);
    log.emplace_back(line);
  };

  // The run time, stopped and joined however the test ends.
  struct RunTime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    // One thread runs the io_context. The destructor releases the work guard, stops the loop and
    // joins, so the thread ends even when an ASSERT leaves the test early.
    std::thread runner{[this] { io.run(); }};
    ~RunTime() {
      work.reset();
      io.stop();
      runner.join();
    }
  } run_time;
  asio::io_context& io = run_time.io;
  auto strand = asio::make_strand(io);
  auto supervisor = std::make_unique<helper::Supervisor>(state, std::move(options));

  // pass() runs on the strand. get() rethrows anything the coroutine threw.
  auto passed = asio::co_spawn(strand, supervisor->pass(), asio::use_future);
  ASSERT_EQ(passed.wait_for(30s), std::future_status::ready);
  passed.get();
  {
    std::lock_guard lock(log_mutex);
    std::string all;
    for (const auto& l : log) all += l + "\n";
    // If the helper is not running, the failure message shows the helper error and every collected
    // log line.
    ASSERT_TRUE(supervisor->running()) << state->helper_error() << "\n" << all;
  }
  const std::uint32_t pid = state->helper_pid();
  const std::uint16_t port = state->helper_local_port();
  EXPECT_NE(pid, 0u);
  EXPECT_NE(port, 0);
  // Once the helper runs, its run config file is no longer in the folder.
  EXPECT_FALSE(fs::exists(folder / helper::kRunConfigName));
  {
    asio::io_context client_io;
    asio::ip::tcp::socket client(client_io);
    std::error_code ec;
    // Connecting to the published port on loopback shows that the helper really listens there.
    client.connect({asio::ip::address_v4::loopback(), port}, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(process, nullptr);
  // A zero-timeout wait that times out means the helper process is still alive.
  EXPECT_EQ(WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // The supervisor is destroyed on its strand, where its coroutine runs. That must end the helper
  // process within 10 seconds and clear the pid and port in the shared state.
  auto stopped = asio::post(strand, asio::use_future([&] { supervisor.reset(); }));
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(WaitForSingleObject(process, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(process);
  EXPECT_EQ(state->helper_pid(), 0u);
  EXPECT_EQ(state->helper_local_port(), 0);

  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace

namespace {

// The firewall's own interface as Wine offers it: the calls run, say how they
// went, and never crash; a second start never adds a second rule.
TEST(WindowsFirewall, TheRelayRuleCallRunsAndReportsItsOutcome) {
  std::vector<std::string> log;
  const auto exe = *platform::executable_path();
  const auto note = [&](std::string_view line) { log.emplace_back(line); };
  const auto first = firewall::prepare(exe, 34567, note);
  // On Windows, prepare must never say the firewall does not apply. It may succeed or fail,
  // depending on what Wine provides.
  EXPECT_NE(first, firewall::Outcome::NotApplicable);
  for (const auto& line : log) std::printf("firewall: %s\n", line.c_str());
  const auto facts = platform::read_firewall();
  // If the firewall state cannot be read, the first call must have reported Failed, and the rest
  // is skipped.
  if (!facts) {
    EXPECT_EQ(first, firewall::Outcome::Failed);
    std::printf("firewall: not readable here: %s\n", facts.error().c_str());
    return;
  }
  const auto second = firewall::prepare(exe, 34567, note);
  const auto after = platform::read_firewall();
  ASSERT_TRUE(after) << after.error();
  std::size_t ours = 0;
  // Counts the rules that have our rule name after the second prepare.
  for (const auto& rule : after->rules) ours += rule.name == firewall::kRuleName;
  std::printf("firewall: first %d, second %d, profiles now %u, rules %zu, named %s: %zu\n", static_cast<int>(first),
              static_cast<int>(second), facts->current_profiles, after->rules.size(), firewall::kRuleName, ours);
  EXPECT_LE(ours, 1u);
  // At most one such rule may exist. If the first call did not fail, the second must find the rule
  // already there instead of adding another.
  if (first != firewall::Outcome::Failed) EXPECT_EQ(second, firewall::Outcome::Present);
}

}  // namespace
