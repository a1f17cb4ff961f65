/*
 * Writes the program's log. Time-stamped lines go to standard output and, once start has opened
 * it, to one file handle that a mutex guards. A detached thread wakes once a second, runs a
 * LogPass step that gathers outbound status changes, a periodic summary and new journal records,
 * and appends them through append_lines with a short-lived handle of its own. Lines it could not
 * write wait for the next pass. finish_log_thread sets a flag under a shared mutex, which wakes
 * the thread for one last pass, and then waits for the thread to report that it is done.
 */
#include "log.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include "paths.h"
#include "platform/fs.h"
#include "state.h"
#include "text.h"
#include "version.h"

std::string time_of_day(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = floor<seconds>(time.time_since_epoch()).count();
  // The % of a negative count would be negative, so times before 1970 are clamped to the start of
  // the day.
  const long long in_day = since_epoch < 0 ? 0 : since_epoch % 86400;
  // Example: in_day 45296 gives 45296/3600 = 12, 45296/60 % 60 = 34 and 45296 % 60 = 56, so
  // "12:34:56".
  return fmt::format("{:02}:{:02}:{:02}", in_day / 3600, in_day / 60 % 60, in_day % 60);
}

void empty_if_too_large(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // When the size cannot be read (for example, there is no file yet), the file is left alone; a
  // file exactly at the limit is kept.
  if (ec || size <= kLogSizeLimit) return;
  // The temporary stream opens with trunc and closes at once, which leaves an empty file.
  std::ofstream(path, std::ios::binary | std::ios::trunc);
}

void LogFile::start() {
  // Every site visited is in it: for administrators alone (Linux: its
  // owner), and never written through a link.
  const auto restricted = platform::restrict_file(path_, platform::UserRead::No);
  if (restricted) {
    empty_if_too_large(path_);
    // The handle is opened before the lock is taken, so a slow open never blocks writers.
    auto file = std::make_unique<std::ofstream>(path_, std::ios::binary | std::ios::app);
    std::lock_guard lock(mutex_);
    // Only the first start whose handle opened keeps it; a later call drops its own handle.
    if (!file_ && file->is_open()) file_ = std::move(file);
  }
  // The start line is written even when the file was refused, so at least standard output carries
  // it and the reason that follows.
  line(fmt::format("=== запуск, версия {} ===", kVersion));
  if (!restricted) line(fmt::format("журнал не ведётся: {}", restricted.error()));
}

namespace {

std::string stamped(std::string_view text) {
  return fmt::format("{} {}\n", time_of_day(std::chrono::system_clock::now()), text::one_line(text));
}

}  // namespace

void LogFile::line(std::string_view text) {
  const std::string out = stamped(text);
  // One call per line, so that lines from several threads never mix on the console.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  // Standard output gets the line whether or not a file is open; write returns quietly without
  // one.
  write(out);
}

void LogFile::file_line(std::string_view text) { write(stamped(text)); }

void LogFile::write(const std::string& out) {
  std::lock_guard lock(mutex_);
  if (!file_) return;
  file_->clear();  // an earlier failed write must not silence the later ones
  file_->write(out.data(), static_cast<std::streamsize>(out.size()));
  file_->flush();
}

const std::filesystem::path& log_path() {
  // Never destroyed: detached threads may still log while the process exits.
  static const auto* path = new std::filesystem::path(beside_executable("corvanel.log"));
  return *path;
}

namespace {

LogFile& program_log() {
  // Created on first use, which is thread-safe for a function-local static, and never freed, for
  // the same reason as the path.
  static auto* log = new LogFile(log_path());
  return *log;
}

}  // namespace

void log_start() { program_log().start(); }

void log_line(std::string_view text) { program_log().line(text); }

void log_file_line(std::string_view text) { program_log().file_line(text); }

bool append_lines(const std::filesystem::path& path, const std::vector<std::string>& lines) {
  // A refused file writes nothing and returns false, so the log thread keeps the lines for later.
  if (!platform::restrict_file(path, platform::UserRead::No)) return false;
  empty_if_too_large(path);
  std::ofstream file(path, std::ios::binary | std::ios::app);
  if (!file.is_open()) return false;
  for (const auto& l : lines) {
    // Clearing the stream before each line lets one failed line not stop the lines after it.
    file.clear();
    file << text::one_line(l) << '\n';
    file.flush();
  }
  return true;
}

std::string status_line(OutboundKind outbound, bool alive, std::uint16_t port) {
  switch (outbound) {
    case OutboundKind::socks5:
      return alive ? fmt::format("--- прокси доступен на порту {} ---", port)
                   : "--- прокси не отвечает ---";
    case OutboundKind::trojan:
      return alive ? "--- туннель поднят ---" : "--- туннель не отвечает ---";
    case OutboundKind::vless:
      return alive ? "--- туннель VLESS поднят ---" : "--- туннель VLESS не отвечает ---";
  }
  // Reached only for an OutboundKind value outside the three cases, which gives an empty line.
  return {};
}

std::string journal_line(const JournalRecord& record) {
  // fit() pads by characters, so the columns line up for Cyrillic names too.
  return fmt::format("{} {:<7} {} {} {}", time_of_day(record.time), to_string(record.outcome),
                     text::fit(record.process, 24), text::fit_marked(record.destination, record.udp ? "UDP" : "", 46),
                     record.error ? *record.error : record.rule);
}

std::vector<std::string> LogPass::step(const SharedState& state) {
  std::vector<std::string> lines;
  // Passes are counted from 1, so the first summary comes on the 30th pass, then the 60th, and so
  // on.
  ++passes_;

  const bool alive = state.outbound_alive();
  // last_alive_ starts empty, so the first pass always writes a status line.
  if (last_alive_ != alive) {
    const OutboundKind outbound = state.with_config([](const Config& c) { return c.outbound; });
    lines.push_back(status_line(outbound, alive, state.proxy_port()));
    last_alive_ = alive;
  }

  if (passes_ % kSummaryEvery == 0) {
    lines.push_back(fmt::format(
        "сводка: пакетов от драйвера {}, событий соединения {}, перенаправлено {}, записей в таблице {}",
        state.packets_from_driver(), state.connection_events(),
        state.rewritten_packets(), state.nat.len()));
    // Only once the ceiling has turned connections away.
    if (const std::uint64_t refused = state.connections.refused(); refused > 0)
      lines.push_back(fmt::format("соединений занято {} из {}, отклонено сверх предела {}", state.connections.held(),
                                  state.connections.ceiling(), refused));
  }

  // The reader keeps its place between passes, so each record is written once.
  for (const auto& record : journal_.next(state.journal)) lines.push_back(journal_line(record));
  return lines;
}

namespace {

// The log thread's end: asked for by finish_log_thread, reported by the thread.
struct LogThreadEnd {
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;
  bool done = false;
};

LogThreadEnd& log_thread_end() {
  static auto* end = new LogThreadEnd;  // never destroyed: the detached thread may outlive static destruction
  return *end;
}

}  // namespace

void spawn_log_thread(std::shared_ptr<SharedState> state) {
  // The path is copied once and the state shared, so the thread keeps both after this function
  // returns.
  std::thread([state = std::move(state), path = log_path()] {
    LogThreadEnd& end = log_thread_end();
    LogPass pass;
    std::vector<std::string> unwritten;
    for (bool last = false; !last;) {
      {
        std::unique_lock lock(end.mutex);
        // The wait returns early once a finish was asked for; otherwise it returns after one
        // second.
        end.changed.wait_for(lock, std::chrono::seconds(1), [&] { return end.asked; });
        last = end.asked;
      }
      // The step also runs on the last pass, so records from the final second reach the file.
      auto lines = pass.step(*state);
      // With nothing new and nothing pending, the file is not opened at all.
      if (lines.empty() && unwritten.empty()) continue;
      unwritten.insert(unwritten.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
      // Example: 1990 pending lines plus 15 new ones make 2005, so the oldest 5 are dropped.
      if (unwritten.size() > kUnwrittenKept)
        unwritten.erase(unwritten.begin(), unwritten.end() - static_cast<std::ptrdiff_t>(kUnwrittenKept));
      // On failure the lines stay in unwritten and are retried on the next pass.
      if (append_lines(path, unwritten)) unwritten.clear();
    }
    std::lock_guard lock(end.mutex);
    end.done = true;
    end.changed.notify_all();
  }).detach();
}

void finish_log_thread() {
  LogThreadEnd& end = log_thread_end();
  std::unique_lock lock(end.mutex);
  end.asked = true;
  end.changed.notify_all();
  // Gives up after 2 s, whether or not the thread has reported done.
  end.changed.wait_for(lock, std::chrono::seconds(2), [&] { return end.done; });
}
