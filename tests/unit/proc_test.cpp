/*
 * Tests proc::file_name_of and ProcessCache, which turns a process id into a path and lower-case
 * file name. Each test builds the cache from a FakeSystem lookup and a FakeClock, so it can count
 * system queries and move time by hand. The last test uses the default cache against the real
 * system.
 */
#include "proc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/paths.h"
#include "platform/process_id.h"

namespace {

struct FakeClock {
  ProcClock::time_point t = ProcClock::time_point{} + std::chrono::hours(24);
  auto fn() {
    // The lambda captures this, so the FakeClock must outlive the cache that holds it.
    return [this] { return t; };
  }
};

// Answers from a fixed table and counts how often the system would be asked.
struct FakeSystem {
  std::map<std::uint32_t, std::string> paths;
  int calls = 0;
  ProcessCache::PathLookup fn() {
    return [this](std::uint32_t pid) -> std::optional<std::string> {
      // Counted before the table lookup, so misses count as queries too.
      ++calls;
      auto it = paths.find(pid);
      if (it == paths.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(FileNameOf, TakesTheLastComponentInLowerCase) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Mozilla Firefox\\FIREFOX.EXE", "firefox.exe"},
      {"/usr/lib/firefox/Firefox-Bin", "firefox-bin"},
      {"C:/Tools/App.exe", "app.exe"},
      {"C:\\mixed/dir\\Last.Exe", "last.exe"},
      {"NoSlash.EXE", "noslash.exe"},
      {"C:\\Программы\\Клиент.EXE", "Клиент.exe"},  // only A-Z change
      {"C:\\dir\\", ""},
  };
  // The path is streamed after a failure to name the failing case.
  for (const auto& c : cases) EXPECT_EQ(proc::file_name_of(c.path), c.want) << c.path;
}

TEST(ProcessCache, KeepsPathAndLowerCaseName) {
  FakeSystem sys;
  sys.paths[1234] = "C:\\Program Files\\Google\\Chrome\\Application\\Chrome.EXE";
  FakeClock clock;
  ProcessCache cache(sys.fn(), clock.fn());
  const auto p = cache.process_of(1234);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->path, "C:\\Program Files\\Google\\Chrome\\Application\\Chrome.EXE");
  EXPECT_EQ(p->name, "chrome.exe");
}

// Id 0 is refused before any query. A miss or a rejected path leaves no entry, so the next call
// asks the system again.
TEST(ProcessCache, Id0AndFailuresAreNeitherAskedNorCached) {
  FakeSystem sys;
  sys.paths[0] = "/should/not/be/asked";
  sys.paths[7] = "bad \xFF utf8";
  FakeClock clock;
  ProcessCache cache(sys.fn(), clock.fn());
  EXPECT_EQ(cache.process_of(0), std::nullopt);
  EXPECT_EQ(sys.calls, 0);

  EXPECT_EQ(cache.process_of(99), std::nullopt);  // unknown process
  EXPECT_EQ(cache.process_of(99), std::nullopt);
  EXPECT_EQ(sys.calls, 2);
  sys.paths[99] = "/usr/bin/curl";
  EXPECT_EQ(cache.process_of(99)->name, "curl");

  EXPECT_EQ(cache.process_of(7), std::nullopt);  // not UTF-8
  // Only id 99 is held: 0, the two misses for 99 and the non-UTF-8 path for 7 added nothing.
  EXPECT_EQ(cache.size(), 1u);
}

TEST(ProcessCache, OneSystemQueryPer120Seconds) {
  struct Case {
    int seconds_apart;
    int want_calls;
  };
  const Case cases[] = {{0, 1}, {119, 1}, {120, 2}, {-5, 1}};  // a step back in time still uses the entry
  for (const auto& c : cases) {
    FakeSystem sys;
    sys.paths[42] = "/usr/bin/Firefox";
    FakeClock clock;
    ProcessCache cache(sys.fn(), clock.fn());
    ASSERT_TRUE(cache.process_of(42));
    // At 119 seconds the cached "firefox" entry is still returned. At 120 it has expired, and the
    // new query returns "replaced".
    clock.t += std::chrono::seconds(c.seconds_apart);
    sys.paths[42] = "/usr/bin/replaced";
    const auto again = cache.process_of(42);
    ASSERT_TRUE(again);
    EXPECT_EQ(sys.calls, c.want_calls) << c.seconds_apart;
    EXPECT_EQ(again->name, c.want_calls == 1 ? "firefox" : "replaced") << c.seconds_apart;
  }
}

// Entry 1 is stored at t=0 and entry 2 at t=60. At t=119 neither has reached 120 seconds. At t=120
// entry 1 goes. At t=180 entry 2 goes.
TEST(ProcessCache, PurgeRemovesEntriesAged120Seconds) {
  FakeSystem sys;
  sys.paths[1] = "/a";
  sys.paths[2] = "/b";
  FakeClock clock;
  ProcessCache cache(sys.fn(), clock.fn());
  ASSERT_TRUE(cache.process_of(1));
  clock.t += std::chrono::seconds(60);
  ASSERT_TRUE(cache.process_of(2));
  clock.t += std::chrono::seconds(59);
  cache.purge();
  EXPECT_EQ(cache.size(), 2u);
  clock.t += std::chrono::seconds(1);
  cache.purge();
  EXPECT_EQ(cache.size(), 1u);
  clock.t += std::chrono::seconds(60);
  cache.purge();
  EXPECT_EQ(cache.size(), 0u);
}

TEST(ProcessCache, FindsThisVeryProcessOnTheSystem) {
  ProcessCache cache;
  const auto me = cache.process_of(platform::current_process_id());
  ASSERT_TRUE(me);
  const auto exe = platform::executable_path();
  ASSERT_TRUE(exe);
  const std::u8string exe_text = exe->u8string();
  // The path is compared as its UTF-8 bytes, which is the form ProcessCache keeps.
  EXPECT_EQ(me->path, std::string(exe_text.begin(), exe_text.end()));
#ifdef _WIN32
  EXPECT_EQ(me->name, "proc_test.exe");
#else
  EXPECT_EQ(me->name, "proc_test");
#endif
  // A process id that cannot exist (above the kernel's pid_max limit).
  EXPECT_EQ(cache.process_of(0x7FFFFFF0), std::nullopt);
}

}  // namespace
