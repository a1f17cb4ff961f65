/*
 * Tests the log module: the UTC time of day used as a stamp, the LogFile that prints its lines to
 * standard output and, once started, also to a file, and the append_lines path through which the
 * log thread writes batches with a handle of its own. It also covers the formatting and the
 * LogPass step that turn shared state into status, summary and journal lines. The TempDir fixture
 * gives each file test a fresh directory that is removed afterwards. Order matters: LogFile writes
 * to the file only after start, start trims an oversized file before its start line, and LogPass
 * keeps the last status it wrote, a pass count and its place in the journal from step to step.
 */
#include "log.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/process_id.h"
#include "state.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Reads the whole file as raw bytes; a file that cannot be opened reads as an empty string, which
// the rights test relies on to see that a file was written.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates the file and writes exactly size bytes of 'x' in 64 KiB chunks, with min cutting the
// last one: 5,000,000 bytes are 76 full chunks of 65,536 (4,980,736 bytes) and one of 19,264.
void write_size(const fs::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string chunk(64 * 1024, 'x');
  for (std::size_t done = 0; done < size; done += chunk.size())
    out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), size - done)));
}

class TempDir : public ::testing::Test {
 protected:
  // The directory name joins the suite, the test and the process id, so two processes running the
  // same test never share or remove each other's directory; remove_all first clears what an
  // earlier run with the same id left behind.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / (std::string("qm_log_") + info->test_suite_name() + "_" +
                                        info->name() + "_" + std::to_string(platform::current_process_id()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

// regex_match needs the whole text to match, so with this pattern the file must hold the start
// line and nothing else: one time stamp and one line break.
const std::regex kStartLine(R"(\d\d:\d\d:\d\d === запуск, версия 1\.1\.0 ===\n)");

// --- time stamps --------------------------------------------------------------

TEST(TimeOfDay, IsTheUtcTimeOfDay) {
  // Only the time within the day counts. The default time point is the epoch, and fractions of a
  // second are cut rather than rounded (999 ms still gives 09). The 19000 whole days vanish, and
  // any time before the epoch gives 00:00:00 instead of wrapping back to 23:59:59.
  const std::chrono::system_clock::time_point epoch{};
  EXPECT_EQ(time_of_day(epoch), "00:00:00");
  EXPECT_EQ(time_of_day(epoch + 13h + 5min + 9s + 999ms), "13:05:09");
  EXPECT_EQ(time_of_day(epoch + 24h * 19000 + 23h + 59min + 59s), "23:59:59");
  EXPECT_EQ(time_of_day(epoch - 1s), "00:00:00");
  EXPECT_EQ(time_of_day(epoch - 24h * 400), "00:00:00");
}

// --- log file -----------------------------------------------------------------

using LogFileTest = TempDir;

TEST_F(LogFileTest, StartEmptiesAFileAboveFourMebibytes) {
  const fs::path path = dir_ / "corvanel.log";
  // 5,000,000 bytes lie above the 4 MiB limit (4,194,304), so start must empty the file before its
  // start line; the full match leaves no room for any old byte, and standard output must have
  // received the very same text.
  write_size(path, 5'000'000);
  LogFile log(path);
  ::testing::internal::CaptureStdout();
  log.start();
  const std::string out = ::testing::internal::GetCapturedStdout();

  const std::string content = read_all(path);
  EXPECT_TRUE(std::regex_match(content, kStartLine)) << content.substr(0, 80);
  EXPECT_EQ(out, content);
}

TEST_F(LogFileTest, StartKeepsAFileAtTheLimit) {
  const fs::path path = dir_ / "corvanel.log";
  // A file of exactly kLogSizeLimit bytes is not emptied, because only a size above the limit does
  // that; every old byte stays in front and the new lines follow them.
  write_size(path, kLogSizeLimit);
  LogFile log(path);
  ::testing::internal::CaptureStdout();
  log.start();
  log.line("перехват остановлен, драйвер отпущен");
  ::testing::internal::GetCapturedStdout();

  const std::string content = read_all(path);
  ASSERT_GT(content.size(), kLogSizeLimit);
  EXPECT_EQ(content.substr(0, kLogSizeLimit), std::string(kLogSizeLimit, 'x'));
  EXPECT_THAT(content.substr(kLogSizeLimit),
              ::testing::EndsWith(" перехват остановлен, драйвер отпущен\n"));
}

TEST_F(LogFileTest, LineBeforeStartGoesOnlyToStandardOutput) {
  const fs::path path = dir_ / "corvanel.log";
  LogFile log(path);
  ::testing::internal::CaptureStdout();
  // Before start, line prints a stamped line to standard output only; no file has been opened, so
  // the file must not even exist afterwards.
  log.line("слой SOCKET: нет доступа");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d\d:\d\d:\d\d слой SOCKET: нет доступа\n)")))
      << out;
  EXPECT_FALSE(fs::exists(path));
}

// The error exit has printed its text already: the file alone gets it, and
// only once the log is started.
TEST_F(LogFileTest, FileLineGoesToTheFileAlone) {
  const fs::path path = dir_ / "corvanel.log";
  LogFile log(path);
  ::testing::internal::CaptureStdout();
  // A file_line before start is dropped, not kept for later: the check below finds no trace of it
  // once the log has started.
  log.file_line("Ошибка: до начала журнала");
  log.start();
  // The embedded line break must not split the message: the file gets it as one stamped line with
  // the break replaced, and standard output gets neither message.
  log.file_line("Ошибка: не удалось занять порт 8899:\n  порт занят");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("Ошибка"), std::string::npos) << out;
  std::ifstream in(path, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content.find("до начала журнала"), std::string::npos) << content;
  // One line, its line break marked.
  EXPECT_TRUE(std::regex_search(
      content, std::regex("\n\\d\\d:\\d\\d:\\d\\d Ошибка: не удалось занять порт 8899:\xEF\xBF\xBD  порт занят\n$")))
      << content;
}

TEST_F(LogFileTest, UnopenableFileLeavesLinesOnStandardOutput) {
  // A directory in the file's place cannot be opened even by root.
  for (const fs::path& path : {dir_ / "missing" / "corvanel.log", dir_}) {
    // The two paths fail to open for different reasons: one has a missing parent folder, which
    // start must not create (checked after the loop), and the other is the temporary directory
    // itself. In each case the start line and later lines still reach standard output, and
    // append_lines on the same path must return without throwing.
    LogFile log(path);
    ::testing::internal::CaptureStdout();
    log.start();
    log.line("xray: готов");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, ::testing::HasSubstr("=== запуск, версия 1.1.0 ===\n"));
    EXPECT_THAT(out, ::testing::EndsWith(" xray: готов\n"));
    append_lines(path, {"dropped"});
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(LogFileTest, OnlyTheFirstStartKeepsAHandleAndBothWritersAppend) {
  const fs::path path = dir_ / "corvanel.log";
  LogFile log(path);
  ::testing::internal::CaptureStdout();
  log.start();
  log.start();  // a second handle is closed: each later line lands once
  log.line("one");
  ::testing::internal::GetCapturedStdout();

  // The log thread empties the grown file through its own handle...
  write_size(path, 5'000'000);
  // write_size has just grown the file above the limit, so append_lines empties it before writing
  // and leaves only its own line; append_lines adds no time stamp of its own.
  append_lines(path, {"--- прокси не отвечает ---"});
  EXPECT_EQ(read_all(path), "--- прокси не отвечает ---\n");

  // ...and the kept handle still writes at the new end, not at its old offset.
  ::testing::internal::CaptureStdout();
  // If the kept handle wrote at its old offset, the file would hold a gap or the old lines; the
  // whole-text match below allows only the log thread's line followed by this one.
  log.line("two");
  ::testing::internal::GetCapturedStdout();
  const std::string content = read_all(path);
  EXPECT_TRUE(std::regex_match(
      content, std::regex("--- прокси не отвечает ---\n\\d\\d:\\d\\d:\\d\\d two\n")))
      << content.substr(0, 200);
}

TEST_F(LogFileTest, StartLinesAndLinesAccumulate) {
  const fs::path path = dir_ / "corvanel.log";
  { std::ofstream(path, std::ios::binary) << "earlier run\n"; }
  // The earlier run's text is under the limit and is kept. start, line and append_lines then add
  // text in call order, and append_lines writes "b" and "c" as bare lines without a stamp.
  LogFile log(path);
  ::testing::internal::CaptureStdout();
  log.start();
  log.line("a");
  ::testing::internal::GetCapturedStdout();
  append_lines(path, {"b", "c"});
  EXPECT_TRUE(std::regex_match(
      read_all(path),
      std::regex("earlier run\n\\d\\d:\\d\\d:\\d\\d === запуск, версия 1\\.1\\.0 ===\n"
                 "\\d\\d:\\d\\d:\\d\\d a\nb\nc\n")));
}

#ifndef _WIN32
// The log names sites and programs: only its owner reads it, whichever writer
// makes it, also a file an older run left readable by all. A link in its
// place is never written through, nor are its target's rights changed.
TEST_F(LogFileTest, TheFileIsReadableByItsOwnerOnlyAndNeverALinksTarget) {
  // lstat reports a link itself rather than its target, and a failed call gives 0, so a missing
  // file fails the 0600 check instead of passing unnoticed.
  const auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  struct Case {
    const char* what;
    bool older_file;
    bool by_start;  // else the log thread's batch
  };
  // Each writer is tried both as the one that makes the file and on an older file set to 0644. All
  // four cases must end at 0600, so the writers narrow the rights of a file they find, not only
  // those of a file they create.
  const Case cases[] = {
      {"made by start", false, true},
      {"made by the log thread", false, false},
      {"older 0644 file, start", true, true},
      {"older 0644 file, log thread", true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A separate file per case, numbered by n, keeps one case's file from becoming the older file
    // of the next case.
    const fs::path path = dir_ / ("corvanel" + std::to_string(n++) + ".log");
    if (c.older_file) {
      // Setting the mode after writing gives 0644 whatever the umask gave the new file.
      std::ofstream(path) << "earlier run\n";
      ::chmod(path.c_str(), 0644);
    }
    ::testing::internal::CaptureStdout();
    if (c.by_start) {
      LogFile log(path);
      log.start();
    } else {
      append_lines(path, {"a"});
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(mode_of(path), 0600u);
    // The writer must also have written, not just changed the mode.
    EXPECT_FALSE(read_all(path).empty());
  }

  // The target holds other text with rights 0644. After start, line and append_lines are all aimed
  // at the link, the target's text and mode must be unchanged and the link must still be a link.
  const fs::path target = dir_ / "elsewhere.txt";
  std::ofstream(target) << "theirs\n";
  ::chmod(target.c_str(), 0644);
  const fs::path link = dir_ / "linked.log";
  fs::create_symlink(target, link);
  ::testing::internal::CaptureStdout();
  LogFile log(link);
  log.start();
  log.line("one");
  append_lines(link, {"two"});
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_all(target), "theirs\n");
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_TRUE(fs::is_symlink(link));
}
#endif

// Names come from outside (DNS queries, program files): one that holds a line
// break must not add a line of its own to the log.
TEST_F(LogFileTest, EveryTextStaysOnItsOwnLine) {
  const fs::path path = dir_ / "corvanel.log";
  LogFile log(path);
  ::testing::internal::CaptureStdout();
  log.start();
  // The text holds a line break followed by something shaped like a stamped line, which must stay
  // inside this one line.
  log.line("соединение a\n00:00:00 прокси 127.0.0.1:1080 доступен");
  const std::string shown = ::testing::internal::GetCapturedStdout();
  // The carriage return and the line feed are replaced separately, one mark each, as the second
  // find below expects.
  append_lines(path, {"13:05:09 Proxy   x.exe evil\r\n13:05:09 Direct fake"});
  const std::string all = read_all(path);
  // The file holds three line breaks, one each for the start line, the line and the single
  // appended text; standard output saw only the first two.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 3) << all;
  EXPECT_NE(all.find("соединение a\uFFFD00:00:00 прокси"), std::string::npos) << all;
  EXPECT_NE(all.find("evil\uFFFD\uFFFD13:05:09 Direct fake\n"), std::string::npos) << all;
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 2) << shown;
}

TEST(LogPath, IsBesideTheExecutable) {
  // The file name is fixed, and the folder is the one platform::executable_path reports for the
  // running program.
  EXPECT_EQ(log_path().filename(), "corvanel.log");
  const auto exe = platform::executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(log_path().parent_path(), exe->parent_path());
}

// --- lines of the log thread ----------------------------------------------------

TEST(StatusLine, OneTextPerOutboundAndHealth) {
  // Only a healthy SOCKS5 outbound names the port it was given; the tunnel kinds and every
  // unhealthy line ignore it.
  EXPECT_EQ(status_line(OutboundKind::socks5, false, 1080), "--- прокси не отвечает ---");
  EXPECT_EQ(status_line(OutboundKind::socks5, true, 1080), "--- прокси доступен на порту 1080 ---");
  EXPECT_EQ(status_line(OutboundKind::trojan, false, 1080), "--- туннель не отвечает ---");
  EXPECT_EQ(status_line(OutboundKind::trojan, true, 1080), "--- туннель поднят ---");
  EXPECT_EQ(status_line(OutboundKind::vless, false, 1080), "--- туннель VLESS не отвечает ---");
  EXPECT_EQ(status_line(OutboundKind::vless, true, 1080), "--- туннель VLESS поднят ---");
}

// Every record gets the same time, 13:05:09 UTC on day 20000 after the epoch, so every journal
// line below starts with "13:05:09 ".
JournalRecord record(std::string process, std::string destination, std::string rule,
                     Outcome outcome, std::optional<std::string> error = std::nullopt, bool udp = false) {
  JournalRecord r;
  r.udp = udp;
  r.process = std::move(process);
  r.destination = std::move(destination);
  r.rule = std::move(rule);
  r.outcome = outcome;
  r.error = std::move(error);
  r.time = std::chrono::system_clock::time_point{} + 24h * 20000 + 13h + 5min + 9s;
  return r;
}

TEST(JournalLine, ColumnsAreFittedByCharacters) {
  struct Case {
    JournalRecord record;
    std::string expected;
  };
  // A line holds the time, the outcome padded to 7 characters, a 24-character program column and a
  // 46-character destination column, each followed by one space, and then the rule, or the error
  // for a failed record. Widths count characters, not UTF-8 bytes. A longer text is cut to the
  // width minus one and gets an ellipsis, so a 62-character destination keeps 45 'a'. A UDP record
  // puts " UDP" inside the destination column, so 50 'b' keep 41: 42 + 4 = 46.
  const Case cases[] = {
      {record("chrome.exe", "wiki.partner.example:443", "Офисная сеть", Outcome::Proxy),
       "13:05:09 Proxy   chrome.exe               wiki.partner.example:443"
       "                       Офисная сеть"},
      {record("Очень_длинное_имя_программы.exe", "почта.пример.рф:443", "Мессенджеры и почта",
              Outcome::Direct),
       "13:05:09 Direct  Очень_длинное_имя_прогр… почта.пример.рф:443"
       "                            Мессенджеры и почта"},
      {record("", "198.51.100.7:8443", "по умолчанию", Outcome::Failed, "прокси не ответил за 15с"),
       "13:05:09 Failed                           198.51.100.7:8443"
       "                              прокси не ответил за 15с"},
      {record("updater.exe", std::string(50, 'a') + ".example:443", "Запрет телеметрии",
              Outcome::Blocked),
       "13:05:09 Blocked updater.exe              " + std::string(45, 'a') + "… Запрет телеметрии"},
      {record("exactly-twenty-four.exe!", "Точно-сорок-шесть-символов-в-назначении-здесь:", "r",
              Outcome::Proxy),
       "13:05:09 Proxy   exactly-twenty-four.exe! Точно-сорок-шесть-символов-в-назначении-здесь: r"},
      // A UDP flow is marked beside its destination; a long one gives way to the mark.
      {record("Telegram.exe", "149.154.167.51:1400", "Мессенджеры и почта", Outcome::Proxy, std::nullopt, true),
       "13:05:09 Proxy   Telegram.exe             149.154.167.51:1400 UDP"
       "                        Мессенджеры и почта"},
      {record("game.exe", std::string(50, 'b') + ".example:27015", "по умолчанию", Outcome::Direct, std::nullopt, true),
       "13:05:09 Direct  game.exe                 " + std::string(41, 'b') + "… UDP по умолчанию"},
      {record("voice.exe", "сервер-звонков.пример:3478", "Звонки", Outcome::Failed,
              "прокси закрыл управляющее соединение UDP: End of file", true),
       "13:05:09 Failed  voice.exe                сервер-звонков.пример:3478 UDP"
       "                 прокси закрыл управляющее соединение UDP: End of file"},
  };
  for (const auto& c : cases) EXPECT_EQ(journal_line(c.record), c.expected);
}

class LogPassTest : public ::testing::Test {
 protected:
  // Builds state from a Config in which only the outbound kind and the proxy port are set;
  // everything else keeps Config's defaults.
  std::shared_ptr<SharedState> make(OutboundKind outbound, std::uint16_t proxy_port = 1080) {
    Config config;
    config.outbound = outbound;
    config.proxy.port = proxy_port;
    return SharedState::create(config);
  }

  std::vector<std::string> run(int passes) {
    std::vector<std::string> all;
    for (int i = 0; i < passes; ++i)
      for (auto& l : pass_.step(*state_)) all.push_back(std::move(l));
    return all;
  }

  // One LogPass lives through the whole test, so its pass count and its memory of the last status
  // carry over from step to step.
  LogPass pass_;
  std::shared_ptr<SharedState> state_ = make(OutboundKind::socks5);
};

TEST_F(LogPassTest, FirstPassTellsTheCurrentStatus) {
  state_->set_outbound_alive(true);
  // The status line names the port the state holds now, not the 1080 from the config.
  state_->switch_proxy_port(10808);  // the port found, not the configured one
  EXPECT_THAT(pass_.step(*state_), ElementsAre("--- прокси доступен на порту 10808 ---"));
  // Nothing has changed since the first pass, so the second writes nothing.
  EXPECT_THAT(pass_.step(*state_), IsEmpty());
}

TEST_F(LogPassTest, StatusLineOnlyWhenTheFlagDiffersFromTheLastLine) {
  state_ = make(OutboundKind::vless);
  EXPECT_THAT(pass_.step(*state_), ElementsAre("--- туннель VLESS не отвечает ---"));

  state_->set_outbound_alive(true);
  // The pass compares the flag it reads now with the last line it wrote, so a flip and a flip back
  // between two passes write nothing.
  state_->set_outbound_alive(false);  // flipped and back between two passes
  EXPECT_THAT(pass_.step(*state_), IsEmpty());

  state_->set_outbound_alive(true);
  EXPECT_THAT(pass_.step(*state_), ElementsAre("--- туннель VLESS поднят ---"));
  EXPECT_THAT(pass_.step(*state_), IsEmpty());

  // The outbound is read when the line is written.
  Config config = state_->config_copy();
  config.outbound = OutboundKind::trojan;
  state_->replace_config(config);
  // false differs from the last line written, which was healthy, so this pass writes one line, in
  // trojan's words.
  state_->set_outbound_alive(false);
  EXPECT_THAT(pass_.step(*state_), ElementsAre("--- туннель не отвечает ---"));
}

TEST_F(LogPassTest, SummaryOnEveryThirtiethPass) {
  // These counters and the two NAT entries become the four numbers of the summary.
  for (int i = 0; i < 1500; ++i) state_->count_packet_from_driver();
  for (int i = 0; i < 42; ++i) state_->count_connection_event();
  for (int i = 0; i < 900; ++i) state_->count_rewritten_packet();
  state_->nat.insert(50000, NatEntry{});
  state_->nat.insert(50001, NatEntry{});

  std::vector<int> summary_passes;
  // Passes are counted from 1, so over 61 passes the summary comes on the 30th and the 60th only.
  for (int i = 1; i <= 61; ++i)
    for (const auto& l : pass_.step(*state_))
      if (l.starts_with("сводка")) {
        summary_passes.push_back(i);
        EXPECT_EQ(l,
                  "сводка: пакетов от драйвера 1500, событий соединения 42, перенаправлено 900, "
                  "записей в таблице 2");
      }
  EXPECT_THAT(summary_passes, ElementsAre(30, 60));
}

// The connection counts join the summary only once the ceiling refused one.
TEST_F(LogPassTest, SummaryCountsConnectionsRefusedAtTheCeiling) {
  // Runs 30 passes and keeps every line but the status lines; because the pass count carries on,
  // each call covers exactly one summary pass.
  const auto summary_lines = [&] {
    std::vector<std::string> out;
    for (int i = 0; i < 30; ++i)
      for (const auto& l : pass_.step(*state_))
        if (!l.starts_with("---")) out.push_back(l);
    return out;
  };
  EXPECT_EQ(summary_lines().size(), 1u);

  // With a ceiling of 2 and both places held by first and second, the three further enter calls
  // are refused and their results dropped. The summary then gains a second line reporting 2 of 2
  // busy and 3 refused.
  state_->connections.set_ceiling(2);
  auto first = state_->connections.enter();
  auto second = state_->connections.enter();
  for (int i = 0; i < 3; ++i) state_->connections.enter();
  const auto lines = summary_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("сводка: "));
  EXPECT_EQ(lines[1], "соединений занято 2 из 2, отклонено сверх предела 3");
}

TEST_F(LogPassTest, OrderIsStatusSummaryThenJournal) {
  // After 29 passes the next step is the 30th. A healthy flag differs from the unhealthy line the
  // first pass wrote, so this single step yields status, summary and the record, in that order.
  run(29);
  state_->set_outbound_alive(true);
  state_->journal.push(record("a.exe", "a.example:443", "r", Outcome::Proxy));
  const auto lines = pass_.step(*state_);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "--- прокси доступен на порту 1080 ---");
  EXPECT_TRUE(lines[1].starts_with("сводка: "));
  EXPECT_TRUE(lines[2].starts_with("13:05:09 Proxy   a.exe"));
}

TEST_F(LogPassTest, EveryRecordIsWrittenOnceEvenWhenManyArriveBetweenPasses) {
  int n = 0;
  auto push = [&](int count) {
    for (int i = 0; i < count; ++i)
      state_->journal.push(record("p" + std::to_string(++n) + ".exe", "x:1", "r", Outcome::Direct));
  };
  std::vector<std::string> written;
  auto pass = [&] {
    for (auto& l : pass_.step(*state_))
      if (!l.starts_with("---") && !l.starts_with("сводка")) written.push_back(l);
  };

  // 250 records arrive before the first pass, but only the newest 200 are written, oldest first:
  // p51 to p250.
  push(250);  // more than the window before the first pass
  pass();
  ASSERT_EQ(written.size(), 200u);
  EXPECT_TRUE(written.front().starts_with("13:05:09 Direct  p51.exe "));  // oldest first
  EXPECT_TRUE(written.back().starts_with("13:05:09 Direct  p250.exe "));

  // A pass with no new records writes nothing again.
  pass();
  EXPECT_EQ(written.size(), 200u);

  // The 3 new records, p251 to p253, land in written[200] to written[202].
  push(3);
  pass();
  // 2100 more make p254 to p2353; the pass writes only the newest 200, p2154 to p2353, starting at
  // written[203].
  push(2100);  // the journal rolls over between passes
  pass();
  state_->journal.clear();
  // After clear, the one new record p2354 is still seen as new and written once.
  push(1);
  pass();

  ASSERT_EQ(written.size(), 200u + 3 + 200 + 1);
  EXPECT_TRUE(written[202].starts_with("13:05:09 Direct  p253.exe "));
  EXPECT_TRUE(written[203].starts_with("13:05:09 Direct  p2154.exe "));
  EXPECT_TRUE(written.back().starts_with("13:05:09 Direct  p2354.exe "));
  // All written lines differ, so no record was written twice.
  EXPECT_EQ(std::set<std::string>(written.begin(), written.end()).size(), written.size());
}

}  // namespace
