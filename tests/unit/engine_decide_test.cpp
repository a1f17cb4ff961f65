// The redirect decision against real processes: small programs started here
// under the names the rules and lists speak of (copies of sleep), so the
// decision finds their names the way it does in the running program.

#include "engine.h"

#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The spawned copies of sleep get the test's own environment through this.
extern char** environ;

namespace {

namespace fs = std::filesystem;

std::uint32_t ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;  // network byte order
}

// Running copies of sleep, one per program name, for the whole suite.
class Programs {
 public:
  // Copies /bin/sleep into a per-process temporary directory under each given name and starts it
  // for 60 seconds. The process's executable then carries exactly that name, which is what the
  // decision looks up.
  explicit Programs(const std::vector<std::string>& names) {
    dir_ = fs::temp_directory_path() / ("qm-engine-decide-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    for (const auto& name : names) {
      const fs::path exe = dir_ / name;
      // A directory left by an earlier run with the same process id is reused rather than failing
      // the copy.
      fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
      fs::permissions(exe, fs::perms::owner_all);
      std::string path = exe.string(), seconds = "60";
      char* argv[] = {path.data(), seconds.data(), nullptr};
      pid_t pid = 0;
      // Only a successful spawn records a pid, so a name whose start failed later reads as 0 from
      // pid().
      if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) == 0) pids_[name] = pid;
    }
  }
  // Each copy is killed and then reaped with waitpid, so no zombie outlives the suite. The
  // directory is removed with errors ignored through the error_code overload.
  ~Programs() {
    for (auto& [name, pid] : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Returns 0 for a name that was never started; the table test asserts non-zero before using a
  // pid.
  std::uint32_t pid(const std::string& name) const {
    const auto it = pids_.find(name);
    return it == pids_.end() ? 0 : static_cast<std::uint32_t>(it->second);
  }
  // Builds the path from the directory and name alone, whether or not that copy was started.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
  std::map<std::string, pid_t> pids_;
};

// Going by the cases below, the four Match lists are programs, host names, addresses and ports, in
// that order.
Rule rule(std::string name, Action action, Match match) {
  Rule r;
  r.name = std::move(name);
  r.action = action;
  r.match = std::move(match);
  return r;
}

// Builds a fresh configuration per case so route_browsers and the default action can vary. The
// rule list stays the same for every case.
Config test_config(bool route_browsers, Action default_action) {
  Config c;
  c.route_browsers = route_browsers;
  c.default_action = default_action;
  c.browser_processes = {"FireFox.EXE", "chrome.exe"};  // the lists ignore ASCII case
  c.excluded_processes = {"vpnagent.exe"};
  c.rules = {
      rule("sites", Action::proxy, Match{{"firefox.exe", "curl.exe"}, {"example.com"}, {}, {}}),
      rule("blocked", Action::block, Match{{}, {}, {"203.0.113.66"}, {}}),
      rule("direct-ip", Action::direct, Match{{}, {}, {"203.0.113.77"}, {}}),
      rule("curl-alt", Action::proxy, Match{{"curl.exe"}, {}, {}, {8443}}),
      rule("direct-site", Action::direct, Match{{"curl.exe"}, {"direct.example"}, {}, {}}),
  };
  return c;
}

// The programs are started once for the whole suite and shared by every test through the static
// pointer. Starting a copy per case would be slow.
class DecideRedirect : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    programs_ = new Programs({"Firefox.exe", "curl.exe", "wget.exe", "vpnagent.exe", "xray.exe"});
  }
  static void TearDownTestSuite() {
    delete programs_;
    programs_ = nullptr;
  }

  // The suite's SetUp creates this before any test runs and TearDown deletes it. Each test reads
  // it only.
  static inline Programs* programs_ = nullptr;
};

TEST_F(DecideRedirect, TableOfProgramsDestinationsAndRules) {
  constexpr std::uint16_t kClientPort = 50123;
  const std::uint32_t client = ip("203.0.113.1");
  struct Expect {
    NatVerdict verdict;
    bool sniff;
    std::optional<std::string> host;
  };
  struct Case {
    const char* name;
    std::string program;  // a started program, "own", "helper" or "" (no such process)
    std::string dest;     // dotted, or "sub:NAME" for the substitute address of NAME, "sub-none" for one never handed out
    std::uint16_t port;
    bool route_browsers;
    Action default_action;
    std::optional<Expect> expect;
  } const cases[] = {
      {"rule by program and port", "curl.exe", "203.0.113.10", 8443, true, Action::direct,
       Expect{NatVerdict::Redirect, false, std::nullopt}},
      {"site rule needs a name, no sniffing for a non-browser", "curl.exe", "203.0.113.10", 443, true,
       Action::direct, std::nullopt},
      {"same with route_browsers off: sniff", "curl.exe", "203.0.113.10", 443, false, Action::direct,
       Expect{NatVerdict::AwaitHost, true, std::nullopt}},
      {"browser on 443 sniffs", "Firefox.exe", "203.0.113.10", 443, true, Action::direct,
       Expect{NatVerdict::AwaitHost, true, std::nullopt}},
      {"browser on another port cannot sniff", "Firefox.exe", "203.0.113.10", 8080, true, Action::direct,
       std::nullopt},
      {"browser with route_browsers off, even when blocked", "Firefox.exe", "203.0.113.66", 443, false,
       Action::proxy, std::nullopt},
      {"browser with route_browsers off, substitute address", "Firefox.exe", "sub:example.com", 443, false,
       Action::proxy, std::nullopt},
      {"block rule", "curl.exe", "203.0.113.66", 80, true, Action::direct,
       Expect{NatVerdict::Block, false, std::nullopt}},
      {"direct rule on a real address", "curl.exe", "203.0.113.77", 8443 + 1, true, Action::proxy, std::nullopt},
      {"excluded program", "vpnagent.exe", "203.0.113.66", 80, true, Action::proxy, std::nullopt},
      {"excluded program, substitute address", "vpnagent.exe", "sub:example.com", 443, true, Action::proxy,
       std::nullopt},
      {"local destination", "curl.exe", "192.168.1.10", 8443, true, Action::proxy, std::nullopt},
      {"loopback destination", "wget.exe", "127.0.0.1", 80, true, Action::proxy, std::nullopt},
      {"multicast destination", "wget.exe", "239.1.2.3", 80, true, Action::proxy, std::nullopt},
      {"substitute address with its name", "curl.exe", "sub:example.com", 443, true, Action::direct,
       Expect{NatVerdict::Redirect, false, "example.com"}},
      {"substitute address whose rule is direct still goes to the relay", "curl.exe", "sub:direct.example", 443,
       true, Action::direct, Expect{NatVerdict::Redirect, false, "direct.example"}},
      {"substitute address without a name, default direct", "wget.exe", "sub-none", 443, true, Action::direct,
       Expect{NatVerdict::Redirect, false, std::nullopt}},
      {"substitute address without a name, rule needs one", "Firefox.exe", "sub-none", 443, true, Action::direct,
       Expect{NatVerdict::AwaitHost, true, std::nullopt}},
      {"no rule, default proxy", "wget.exe", "203.0.113.10", 22, true, Action::proxy,
       Expect{NatVerdict::Redirect, false, std::nullopt}},
      {"no rule, default direct", "wget.exe", "203.0.113.10", 22, true, Action::direct, std::nullopt},
      {"no rule, default block", "wget.exe", "203.0.113.10", 22, true, Action::block,
       Expect{NatVerdict::Block, false, std::nullopt}},
      {"unknown process, default proxy", "", "203.0.113.10", 22, true, Action::proxy,
       Expect{NatVerdict::Redirect, false, std::nullopt}},
      {"the program itself", "own", "203.0.113.10", 22, true, Action::proxy, std::nullopt},
      {"the helper", "helper", "203.0.113.66", 80, true, Action::block, std::nullopt},
  };

  // Each case gets its own SharedState. The NAT table therefore holds at most this case's entry,
  // which is what the len() check relies on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = SharedState::create(test_config(c.route_browsers, c.default_action));
    // The running xray.exe copy is published as the helper, so the "helper" case can use its pid
    // and see it passed over.
    state->publish_helper(programs_->pid("xray.exe"), 0);
    std::uint32_t pid = 0;
    if (c.program == "own") {
      pid = state->program_pid();
    } else if (c.program == "helper") {
      pid = programs_->pid("xray.exe");
    } else if (!c.program.empty()) {
      pid = programs_->pid(c.program);
      ASSERT_NE(pid, 0u);
    } else {
      pid = 0x7FFFFFF0;  // no such process
    }
    // Hand out a few names first, so the address is not simply the first one.
    state->substitutes.assign("other.test");
    std::uint32_t dest = 0;
    if (c.dest.starts_with("sub:")) {
      // The second name handed out, so the substitute differs from the very first address of the
      // table.
      dest = state->substitutes.assign(c.dest.substr(4));
    } else if (c.dest == "sub-none") {
      dest = ip("198.19.200.1");
    } else {
      dest = ip(c.dest.c_str());
    }

    // The return value must agree with whether an entry was stored under the client port; the next
    // checks compare it against the case's expectation.
    const bool stored = engine::decide_redirect(*state, pid, client, kClientPort, dest, c.port);
    const auto entry = state->nat.get(kClientPort);
    EXPECT_EQ(stored, c.expect.has_value());
    ASSERT_EQ(entry.has_value(), c.expect.has_value());
    // A length of exactly 1 shows the decision stores nothing besides the entry keyed by the
    // client port.
    EXPECT_EQ(state->nat.len(), c.expect ? 1u : 0u);
    if (!entry) continue;
    EXPECT_EQ(entry->verdict, c.expect->verdict);
    EXPECT_EQ(entry->sniff, c.expect->sniff);
    EXPECT_EQ(entry->host, c.expect->host);
    EXPECT_EQ(entry->client_addr, client);
    EXPECT_EQ(entry->dest_addr, dest);
    EXPECT_EQ(entry->dest_port, c.port);
    EXPECT_EQ(entry->pid, pid);
    // The stored process name is the executable's file name lowered in ASCII, e.g. "Firefox.exe"
    // becomes "firefox.exe". For "own" and "helper" no entry is expected, so the loop continues
    // before reaching this.
    const std::string expected_name = c.program.empty() ? "" : fs::path(c.program).filename().string();
    std::string lower = expected_name;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(entry->process, lower);
  }
}

// A helper that ends leaves the id 0 behind: nothing is then passed over for it.
TEST_F(DecideRedirect, NoHelperRunningExcludesNobody) {
  // With helper id 0 the xray.exe copy is an ordinary program, and default proxy redirects it. The
  // program's own pid is still refused.
  auto state = SharedState::create(test_config(true, Action::proxy));
  state->publish_helper(0, 0);
  EXPECT_TRUE(engine::decide_redirect(*state, programs_->pid("xray.exe"), 0, 40000, ip("203.0.113.10"), 22));
  EXPECT_FALSE(engine::decide_redirect(*state, state->program_pid(), 0, 40001, ip("203.0.113.10"), 22));
}

// A later connection on the same client port replaces the earlier entry.
TEST_F(DecideRedirect, NewConnectionOnAPortReplacesTheEntry) {
  // Both calls use client port 40000. The first is redirected by the curl-alt rule on 8443; the
  // second, to the blocked address, overwrites it with a Block verdict. The client address 0 is
  // stored as passed.
  auto state = SharedState::create(test_config(true, Action::direct));
  const std::uint32_t curl = programs_->pid("curl.exe");
  ASSERT_TRUE(engine::decide_redirect(*state, curl, 0, 40000, ip("203.0.113.10"), 8443));
  ASSERT_TRUE(engine::decide_redirect(*state, curl, 0, 40000, ip("203.0.113.66"), 80));
  const auto entry = state->nat.get(40000);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->dest_addr, ip("203.0.113.66"));
  EXPECT_EQ(entry->verdict, NatVerdict::Block);
  EXPECT_EQ(entry->client_addr, 0u);
}

}  // namespace
