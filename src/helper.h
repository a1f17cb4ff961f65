#pragma once
// The VLESS + Reality helper: an outside program (xray) that offers a local
// SOCKS5 port which the relay's `vless` outbound connects through. The
// supervisor starts it when the settings need it, restarts it when they change
// or when it dies (with a growing pause), and publishes its process id, local
// port and last error in the shared state. The helper never connects to the
// VLESS server itself: it connects to a forwarder inside this program, which
// opens the real connection, so that connection is the program's own and no
// rule ever catches it.
//
// Only the helper's command line ("run -config FILE"), the run configuration
// written here and its local SOCKS5 port are relied on. The run configuration
// holds the user's UUID: it is written readable by its owner only (Windows,
// elevated: by administrators and the user), into a folder only
// administrators can write when elevated on Windows, else one of the user's
// own, and deleted as soon as the helper is ready, ended or given up on.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "config.h"
#include "result.h"
#include "state.h"
#include "tcptable.h"

namespace platform {
class ChildProcess;
}

namespace helper {

inline constexpr std::chrono::seconds kPassInterval{1};
inline constexpr std::chrono::seconds kReadyLimit{8};
inline constexpr std::chrono::milliseconds kReadyPoll{100};
inline constexpr std::chrono::seconds kMaxPause{30};
inline constexpr std::chrono::seconds kMissingRetry{30};
// A helper that ran longer than this before dying starts again after 1 s.
inline constexpr std::chrono::seconds kLateDeath{60};
inline constexpr std::chrono::seconds kForwardLimit{15};
inline constexpr std::size_t kOutputLines = 12;
inline constexpr std::size_t kLoggedLinesPerPipe = 60;

#ifdef _WIN32
inline constexpr const char* kExecutableName = "xray.exe";
#else
inline constexpr const char* kExecutableName = "xray";
#endif
inline constexpr const char* kRunConfigName = "xray-run.json";

// The VLESS settings when the helper is needed (the outbound is `vless`, or
// some rule, enabled or not, names `vless`) and can run (server, UUID, public
// key and sni all set); otherwise nothing. Under the configuration read lock.
std::optional<VlessCfg> wanted_settings(const SharedState& state);

// `xray/<name>` inside `folder`, then `<name>` in it: the first that is a file.
std::optional<std::filesystem::path> find_executable_in(const std::filesystem::path& folder);
// The same beside the program's own executable.
std::optional<std::filesystem::path> find_executable();

// The run configuration: compact JSON, keys sorted; the helper listens on
// 127.0.0.1:local_port and sends its VLESS connection to 127.0.0.1:forwarder_port.
std::string write_run_config(const VlessCfg& vless, std::uint16_t local_port, std::uint16_t forwarder_port);

// Who listens on the helper's local `port` on loopback (or every address),
// by the TCP table: the helper's process `pid`, another process (which then
// would get the VLESS-routed traffic), or nobody the table names.
enum class Listener { Helper, Other, Unlisted };
Listener listener_on(const std::vector<TcpRow>& rows, std::uint32_t pid, std::uint16_t port);

// Where the run configuration is written: Windows, elevated, the private
// folder beside the program; else LOCALAPPDATA, then Ostvalen, then
// quillmesh (the temporary folder without LOCALAPPDATA); Linux the user's
// runtime folder (XDG_RUNTIME_DIR), else the user's state folder, each with
// `quillmesh` below it.
Result<std::filesystem::path> run_config_folder();

// The last lines the helper printed, shared by its two output readers and the
// supervisor.
class OutputTail {
 public:
  void add(std::string line);
  std::vector<std::string> lines() const;
  // ": a | b | c", or nothing when no line came.
  std::string tail_text() const;

  // The readers say when they start and end, so that a helper that has just
  // died can have its last words read before they are reported.
  void reader_started();
  void reader_ended();
  void wait_for_readers(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable readers_done_;
  std::deque<std::string> lines_;
  int readers_ = 0;
};

// Splits a pipe's bytes into lines: a line ends at "\n", a "\r" before it is
// dropped, white space is trimmed at both ends, empty lines are skipped. A
// line that is not valid UTF-8 is taken with its bad bytes replaced (U+FFFD):
// the pipe is read to its end whatever comes, or the helper would block on
// a full pipe.
class LineSplitter {
 public:
  // Calls on_line(line) for each complete line.
  void feed(std::string_view bytes, const std::function<void(std::string)>& on_line);
  // At end of stream: the unterminated rest, if any.
  void finish(const std::function<void(std::string)>& on_line);

 private:
  void take(std::string_view raw, const std::function<void(std::string)>& on_line);
  std::string pending_;
};

// What the supervisor does to the world besides starting processes.
struct Options {
  ClockFn now = &MonotonicClock::now;
  std::function<std::optional<std::filesystem::path>()> find_executable = [] { return helper::find_executable(); };
  std::function<Result<std::filesystem::path>()> config_folder = [] { return run_config_folder(); };
  std::function<void(std::string_view)> log;  // log_line when empty
  // The helper's local port; a free loopback port when empty.
  std::function<Result<std::uint16_t>()> pick_local_port;
  std::chrono::steady_clock::duration ready_limit = kReadyLimit;
  std::chrono::steady_clock::duration ready_poll = kReadyPoll;
};

// The supervisor's record and one pass of its loop. Runs on one strand: the
// passes, the starts and stops, and the forwarder's accepting.
class Supervisor {
 public:
  Supervisor(std::shared_ptr<SharedState> state, Options options);
  ~Supervisor();  // stops a running helper
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // One pass: check the running helper against the wanted settings, notice
  // its death, start it when wanted and due.
  asio::awaitable<void> pass();

  // helper::stop: ends the forwarder's accepting and the process, clears the
  // published process id and port.
  void stop();

  bool running() const { return running_ != nullptr; }
  std::uint32_t pid() const;
  std::chrono::seconds pause() const { return pause_; }
  MonotonicClock::time_point next_attempt() const { return next_attempt_; }

 private:
  struct Running;
  asio::awaitable<Result<void>> start(const VlessCfg& settings, const std::filesystem::path& exe);
  void log(std::string_view text) const;
  void grow_pause();

  std::shared_ptr<SharedState> state_;
  Options options_;
  std::unique_ptr<Running> running_;
  MonotonicClock::time_point next_attempt_;
  std::chrono::seconds pause_{1};
  bool missing_reported_ = false;
};

// The supervisor loop with the real options; never returns.
asio::awaitable<void> run_supervisor(std::shared_ptr<SharedState> state);

}  // namespace helper
