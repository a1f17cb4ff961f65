#pragma once
// The one plain-text log, corvanel.log beside the executable. `log_line` writes
// one time-stamped line to standard output and the file from any thread; the
// log thread adds, once a second, outbound status changes, a summary every 30
// passes and the new journal records. Nothing here ever stops the program:
// a file that cannot be opened or written is simply left out.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "stats.h"

class SharedState;

// The file is emptied, at start and by the log thread, once it is larger.
inline constexpr std::uintmax_t kLogSizeLimit = 4194304;

// "HH:MM:SS" of the UTC time of day; a time before 1970 gives "00:00:00".
std::string time_of_day(std::chrono::system_clock::time_point time);

// A log file and the handle `line` writes through (one mutex for both).
class LogFile {
 public:
  explicit LogFile(std::filesystem::path path) : path_(std::move(path)) {}
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Gives the file the rights of one only administrators read
  // (platform::restrict_file: creating it when missing, never a link), empties
  // it above the limit, opens it for appending (the first handle that opens
  // is kept) and writes the start line; a refused file is not written.
  void start();

  // "HH:MM:SS text" to standard output and, once started, to the file.
  void line(std::string_view text);

  // The same line to the file only, once started (the text went elsewhere
  // already).
  void file_line(std::string_view text);

 private:
  void write(const std::string& stamped_line);

  std::filesystem::path path_;
  std::mutex mutex_;
  std::unique_ptr<std::ofstream> file_;
};

// corvanel.log beside the executable (bare "corvanel.log" when the
// executable's path is unknown), computed on first use.
const std::filesystem::path& log_path();

// The program's log: start it, then write lines from anywhere. log_line works
// before log_start too (standard output only).
void log_start();
void log_line(std::string_view text);

// One line to the log file only, and only once the log is started.
void log_file_line(std::string_view text);

// Empties the file when it is larger than kLogSizeLimit.
void empty_if_too_large(const std::filesystem::path& path);

// One batch of the log thread through its own short-lived handle: empties a
// file above the limit, appends each line with "\n", closes; false when the
// file cannot be opened or is a link (nothing written). A failed line does
// not stop the next.
bool append_lines(const std::filesystem::path& path, const std::vector<std::string>& lines);

// Lines the log thread could not write (no file, or no descriptor left for
// one) wait for its next pass, the newest this many.
inline constexpr std::size_t kUnwrittenKept = 2000;

// The status line for the configured outbound; `port` is the proxy port in use.
std::string status_line(OutboundKind outbound, bool alive, std::uint16_t port);

// "HH:MM:SS Outcome  program...  destination...  error-or-rule"; a UDP flow's
// destination has " UDP" after it.
std::string journal_line(const JournalRecord& record);

// One pass of the log thread without the waiting, so it can be driven
// directly: the lines to write, in order. The summary of every 30th pass is
// followed, once connections were refused at the ceiling, by how many are
// held and how many were refused.
class LogPass {
 public:
  static constexpr std::uint64_t kSummaryEvery = 30;
  static constexpr std::size_t kJournalWindow = 200;

  std::vector<std::string> step(const SharedState& state);

 private:
  std::optional<bool> last_alive_;  // at the last status line
  std::uint64_t passes_ = 0;
  JournalReader journal_{kJournalWindow};
};

// Starts the detached log thread: every second one LogPass step, its lines
// appended to log_path() (kept for the next pass when the file cannot be
// opened). Runs until the process ends or finish_log_thread.
void spawn_log_thread(std::shared_ptr<SharedState> state);

// One last pass at once, then the thread ends; waits for it 2 s at most.
// What was journaled in the run's last second reaches the file too.
void finish_log_thread();
