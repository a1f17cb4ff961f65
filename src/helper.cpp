/*
 * Supervises an outside helper process that offers a local SOCKS5 port, and carries that helper's
 * outgoing connection through a forwarder inside this program. run_supervisor calls
 * Supervisor::pass once per interval on one executor. pass compares the wanted settings in the
 * shared state with the running record, stops the helper when it has died or its settings changed,
 * and calls start when a start is due. start opens a loopback forwarder, picks the helper's port,
 * writes a private run configuration, launches the child with two detached pipe readers feeding
 * one OutputTail, and polls until the helper listens. The pause between retries doubles up to a
 * cap and resets after a long run or a settings change.
 */
#include "helper.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipv4.h"
#include "log.h"
#include "net.h"
#include "paths.h"
#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/socket_tuning.h"
#include "platform/tcp_rows.h"
#include "relay.h"
#include "tcptable.h"
#include "text.h"

namespace helper {

namespace {

namespace fs = std::filesystem;
using net::tcp;

// Awaited operations complete with a tuple that holds the error code instead of throwing, so a
// failed connect or an interrupted timer is read as a value.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// A helper that died has its last output read before it is reported.
constexpr std::chrono::milliseconds kLastWordsWait{500};
// A line longer than this is taken as it stands, so that a helper that never
// ends a line cannot grow the buffer without bound.
constexpr std::size_t kLongestLine = 64 * 1024;
// Size of each raw pipe read; a line may span several reads, and LineSplitter joins the pieces.
constexpr std::size_t kPipeRead = 4096;

const char* const kMissingText =
    "не найден xray.exe рядом с программой — выход VLESS недоступен. Переустановите Quillmesh";

std::string error_text(const std::error_code& ec) { return ec.message(); }

// Truncates toward zero, so an uptime of 60.9 s becomes 60 s, which does not exceed kLateDeath.
std::chrono::seconds whole_seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d);
}

// One pipe of the helper, read line by line on a thread of its own until the
// stream ends.
void spawn_output_reader(std::unique_ptr<platform::OutputPipe> pipe, std::shared_ptr<OutputTail> tail,
                         std::function<void(std::string_view)> log) {
  // Counted before the thread exists, so a wait_for_readers call made just after the start cannot
  // find zero readers while this one has not yet begun.
  tail->reader_started();
  // The detached thread owns the pipe and holds its own reference to the tail, so the tail stays
  // alive for as long as the reader runs.
  std::thread([pipe = std::move(pipe), tail, log = std::move(log)] {
    LineSplitter splitter;
    std::size_t logged = 0;
    const auto on_line = [&](std::string line) {
      // Only the first kLoggedLinesPerPipe lines of each pipe are logged, but every line enters
      // the tail, so the tail still holds the latest output.
      if (logged < kLoggedLinesPerPipe) {
        ++logged;
        log(fmt::format("xray: {}", line));
      }
      tail->add(std::move(line));
    };
    std::array<char, kPipeRead> buffer;
    for (;;) {
      auto n = pipe->read(buffer.data(), buffer.size());
      // A failed read or a zero-byte read ends the stream, and the unterminated rest is flushed
      // before the reader counts itself done.
      if (!n || *n == 0) {
        splitter.finish(on_line);
        break;
      }
      splitter.feed(std::string_view(buffer.data(), *n), on_line);
    }
    // This comes after the last line has been added, so a waiter that wakes here sees the complete
    // tail.
    tail->reader_ended();
  }).detach();
}

// --- the forwarder ----------------------------------------------------------

asio::awaitable<void> forward_one(tcp::socket client, std::string server, std::uint16_t port,
                                  std::function<void(std::string_view)> log, budget::Place place) {
  // Moved into a local so that the budget place is held for the coroutine's whole life and
  // released on any return.
  const budget::Place held = std::move(place);
  // An empty outer value means the limit passed; otherwise it holds the connect result, which is
  // why there are two checks below.
  auto remote = co_await net::within(net::connect(server, port), kForwardLimit);
  if (!remote) {
    log(fmt::format("VLESS: сервер {}:{} не ответил за {} с", server, port, kForwardLimit.count()));
    co_return;
  }
  if (!*remote) {
    log(fmt::format("VLESS: сервер {}:{} недоступен: {}", server, port, remote->error()));
    co_return;
  }
  tcp::socket socket = std::move(*remote).value();
  std::error_code ignored;
  // Nagle's delay is turned off for the forwarded leg; if the option cannot be set, the copy goes
  // ahead anyway.
  socket.set_option(tcp::no_delay(true), ignored);
  co_await relay::copy_plain(client, socket);
}

// Each forwarded connection takes a place of its own beside the relay's: a
// VLESS connection holds four sockets.
asio::awaitable<void> accept_forwarded(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<SharedState> state,
                                       std::string server, std::uint16_t port,
                                       std::function<void(std::string_view)> log) {
  // Shares the relay's connection gate, so forwarded connections count against the same budget as
  // relayed ones.
  relay::Intake intake;
  intake.gate = &state->connections;
  intake.log = log;
  // Captures server, port and log by value, because the intake keeps calling this after many
  // accepts.
  intake.take = [server, port, log](tcp::socket client, tcp::endpoint, budget::Place place) {
    // Each client runs on its own socket's executor and is detached; a failure there is only
    // logged inside forward_one.
    auto strand = client.get_executor();
    asio::co_spawn(strand, forward_one(std::move(client), server, port, log, std::move(place)), asio::detached);
  };
  co_await relay::accept_within(*acceptor, std::move(intake));
}

// Binding port 0 on loopback makes the system choose a free port, which is then read back; the
// probe closes when it leaves scope.
Result<std::uint16_t> pick_free_port(asio::any_io_executor io) {
  tcp::acceptor probe(io);
  std::error_code ec;
  probe.open(tcp::v4(), ec);
  if (!ec) probe.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (ec) return fail(error_text(ec));
  const std::uint16_t port = probe.local_endpoint(ec).port();
  if (ec) return fail(error_text(ec));
  return port;
}

}  // namespace

Listener listener_on(const std::vector<TcpRow>& rows, std::uint32_t pid, std::uint16_t port) {
  // The table holds addresses in network byte order, so loopback is converted to match; an address
  // of 0 stands for a listener on every address.
  const std::uint32_t loopback = ipv4::to_network(asio::ip::address_v4::loopback().to_uint());
  Listener found = Listener::Unlisted;
  for (const TcpRow& row : rows) {
    if (row.state != tcptable::kStateListen || row.local_port != port) continue;
    if (row.local_addr != loopback && row.local_addr != 0) continue;
    if (row.pid == pid) return Listener::Helper;
    found = Listener::Other;
  }
  return found;
}

namespace {

// Who listens on the helper's port now; Unlisted when the table cannot be read.
Listener current_listener(std::uint32_t pid, std::uint16_t port) {
  // A failed snapshot and a failed parse both give Unlisted, which callers read as not yet
  // confirmed.
  const auto snapshot = platform::tcp_rows_of(pid);
  if (!snapshot) return Listener::Unlisted;
  const auto rows = tcptable::rows_of(*snapshot);
  if (!rows) return Listener::Unlisted;
  return listener_on(*rows, pid, port);
}

#ifdef _WIN32
// Windows names every socket's owner: another process listening there is
// refused at once. Wine lists no row for the helper's listener, so a port
// without a row counts as the helper's once it accepts.
asio::awaitable<bool> helper_ready(std::uint32_t pid, std::uint16_t port) {
  // Unlisted falls through to a test connection: a connect that succeeds counts as ready, and any
  // error counts as not yet ready.
  switch (current_listener(pid, port)) {
    case Listener::Helper: co_return true;
    case Listener::Other: co_return false;
    case Listener::Unlisted: break;
  }
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), use_tuple);
  std::error_code ignored;
  socket.close(ignored);
  co_return !ec;
}
#else
// Linux reads the owners of the helper's own sockets only: nothing but its
// own listening row counts.
asio::awaitable<bool> helper_ready(std::uint32_t pid, std::uint16_t port) {
  // Both Other and Unlisted mean not ready, so start keeps polling until its deadline.
  co_return current_listener(pid, port) == Listener::Helper;
}
#endif

}  // namespace

// --- settings, executable, run configuration ---------------------------------

std::optional<VlessCfg> wanted_settings(const SharedState& state) {
  // Runs under the configuration lock and returns a copy, so the caller keeps no reference into
  // the locked configuration.
  return state.with_config([](const Config& c) -> std::optional<VlessCfg> {
    const bool needed = c.outbound == OutboundKind::vless ||
                        std::any_of(c.rules.begin(), c.rules.end(),
                                    [](const Rule& r) { return r.outbound == OutboundKind::vless; });
    const VlessCfg& v = c.vless;
    // Server, UUID, public key and sni must all be non-empty; flow, fingerprint, short id and
    // spider_x may be empty.
    const bool can_run = !v.server.empty() && !v.uuid.empty() && !v.public_key.empty() && !v.sni.empty();
    if (needed && can_run) return v;
    return std::nullopt;
  });
}

std::optional<fs::path> find_executable_in(const fs::path& folder) {
  // The subfolder candidate is tried first; a status error counts as not a file, and the next
  // candidate is tried.
  for (const fs::path& candidate : {folder / "xray" / kExecutableName, folder / kExecutableName}) {
    std::error_code ec;
    if (fs::is_regular_file(fs::status(candidate, ec))) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_executable() {
  // Without a known path to this program's own executable, nothing is searched.
  auto exe = platform::executable_path();
  if (!exe) return std::nullopt;
  return find_executable_in(exe->parent_path());
}

std::string write_run_config(const VlessCfg& vless, std::uint16_t local_port, std::uint16_t forwarder_port) {
  using nlohmann::json;
  json user = {{"encryption", "none"}, {"id", vless.uuid}};
  // flow and spiderX are added only when set, so an empty value is left out rather than written as
  // an empty string.
  if (!vless.flow.empty()) user["flow"] = vless.flow;
  // An empty fingerprint takes the default named here.
  json reality = {{"fingerprint", vless.fingerprint.empty() ? std::string("chrome") : vless.fingerprint},
                  {"publicKey", vless.public_key},
                  {"serverName", vless.sni},
                  {"shortId", vless.short_id}};
  if (!vless.spider_x.empty()) reality["spiderX"] = vless.spider_x;
  // The helper is told that its server is the loopback forwarder, never the real server;
  // forward_one then dials settings.server itself.
  const json server = {{"address", "127.0.0.1"}, {"port", forwarder_port}, {"users", json::array({user})}};
  const json inbound = {{"listen", "127.0.0.1"},
                        {"port", local_port},
                        {"protocol", "socks"},
                        // UDP on, so that the relay's UDP flows can associate here.
                        {"settings", {{"auth", "noauth"}, {"ip", "127.0.0.1"}, {"udp", true}}},
                        {"sniffing", {{"enabled", false}}},
                        {"tag", "local"}};
  const json outbound = {{"protocol", "vless"},
                         {"settings", {{"vnext", json::array({server})}}},
                         {"streamSettings", {{"network", "tcp"}, {"realitySettings", reality}, {"security", "reality"}}},
                         {"tag", "server"}};
  const json config = {{"inbounds", json::array({inbound})},
                       {"log", {{"loglevel", "warning"}}},
                       {"outbounds", json::array({outbound})}};
  // nlohmann's objects keep their keys sorted by bytes; dump() is compact.
  return config.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<fs::path> run_config_folder() {
#ifdef _WIN32
  // The helper runs elevated with us: what it reads must be out of reach of
  // the user's unelevated programs.
  if (auto admin = admin_only_folder()) return *admin;
  fs::path base;
  // An unset or empty LOCALAPPDATA falls back to the temporary folder; failing to find that folder
  // fails the call.
  if (auto local = platform::environment_value("LOCALAPPDATA"); local && !local->empty()) {
    base = path_from_utf8(*local);
  } else {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    if (ec) return fail(ec.message());
  }
  return base / "Ostvalen" / "quillmesh";
#else
  // Only absolute values count: an unset, empty or relative variable is skipped, and the next one
  // is tried in the order runtime folder, state folder, HOME.
  const auto absolute = [](const char* name) -> std::optional<fs::path> {
    auto value = platform::environment_value(name);
    if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
    return fs::path(*value);
  };
  if (auto runtime = absolute("XDG_RUNTIME_DIR")) return *runtime / "quillmesh";
  if (auto state = absolute("XDG_STATE_HOME")) return *state / "quillmesh";
  if (auto home = absolute("HOME")) return *home / ".local" / "state" / "quillmesh";
  return fail("не задана домашняя папка (HOME)");
#endif
}

// --- output -------------------------------------------------------------------

void OutputTail::add(std::string line) {
  // Keeps at most kOutputLines lines by dropping the oldest; with 12 kept, a 13th line pushes out
  // the first.
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
  while (lines_.size() > kOutputLines) lines_.pop_front();
}

std::vector<std::string> OutputTail::lines() const {
  std::lock_guard lock(mutex_);
  // Copied under the lock, so the caller can use the lines while the readers keep adding.
  return {lines_.begin(), lines_.end()};
}

std::string OutputTail::tail_text() const {
  const auto all = lines();
  if (all.empty()) return {};
  // The leading ": " lets the text follow a message directly; lines a and b give ": a | b".
  std::string text = ": ";
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i > 0) text += " | ";
    text += all[i];
  }
  return text;
}

void OutputTail::reader_started() {
  std::lock_guard lock(mutex_);
  ++readers_;
}

void OutputTail::reader_ended() {
  std::lock_guard lock(mutex_);
  // notify_all wakes every waiter, and each one rechecks the count under the lock.
  --readers_;
  readers_done_.notify_all();
}

void OutputTail::wait_for_readers(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Returns when the count reaches zero or the limit passes, whichever comes first; it reports
  // neither, so callers format whatever the tail holds by then.
  readers_done_.wait_for(lock, limit, [this] { return readers_ <= 0; });
}

void LineSplitter::take(std::string_view raw, const std::function<void(std::string)>& on_line) {
  // One trailing carriage return is removed before trimming; a line that is empty after trimming
  // is dropped.
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  const std::string_view line = text::trim(raw);
  if (line.empty()) return;
  // Lossy conversion means on_line always receives valid UTF-8.
  on_line(text::is_valid_utf8(line) ? std::string(line) : text::lossy_utf8(line));
}

void LineSplitter::feed(std::string_view bytes, const std::function<void(std::string)>& on_line) {
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    // With no newline left, the bytes wait in pending_ for the next feed. Once pending_ reaches
    // kLongestLine, it is emitted as a line of its own. Example: 4096-byte chunks with no newline
    // emit a line at 16 × 4096 = 65536 bytes.
    if (end == std::string_view::npos) {
      pending_.append(bytes);
      if (pending_.size() >= kLongestLine) {
        // Clearing after the move leaves pending_ empty for certain, since a moved-from string's
        // contents are unspecified.
        const std::string line = std::move(pending_);
        pending_.clear();
        take(line, on_line);
      }
      return;
    }
    pending_.append(bytes.substr(0, end));
    // The newline is skipped and the loop goes on over the rest of the chunk, so one read can
    // yield many lines.
    bytes.remove_prefix(end + 1);
    const std::string line = std::move(pending_);
    pending_.clear();
    take(line, on_line);
  }
}

void LineSplitter::finish(const std::function<void(std::string)>& on_line) {
  // Emits the remainder even without a newline; take drops it when it is empty.
  const std::string line = std::move(pending_);
  pending_.clear();
  take(line, on_line);
}

// --- the supervisor -------------------------------------------------------------

struct Supervisor::Running {
  std::unique_ptr<platform::ChildProcess> process;
  VlessCfg settings;
  // Monotonic start time, compared with kLateDeath to judge how long the helper lived.
  MonotonicClock::time_point started;
  std::uint16_t local_port = 0;
  // Shared with the accept coroutine; stop closes it to end accepting.
  std::shared_ptr<tcp::acceptor> forwarder;
  // Shared with both pipe reader threads, which may outlast this record.
  std::shared_ptr<OutputTail> output;
};

Supervisor::Supervisor(std::shared_ptr<SharedState> state, Options options)
    : state_(std::move(state)), options_(std::move(options)), next_attempt_(options_.now()) {
  if (!options_.log) options_.log = [](std::string_view text) { log_line(text); };
}

Supervisor::~Supervisor() { stop(); }

std::uint32_t Supervisor::pid() const { return running_ ? running_->process->pid() : 0; }

void Supervisor::log(std::string_view text) const { options_.log(text); }

// Doubles the pause up to the cap: 1, 2, 4, 8, 16, 30, 30 s.
void Supervisor::grow_pause() { pause_ = std::min<std::chrono::seconds>(2 * pause_, kMaxPause); }

// Does nothing when no helper runs. Closing the forwarder ends its accepting, and the published
// process id and port are set to zero before the record is dropped.
void Supervisor::stop() {
  if (!running_) return;
  std::error_code ignored;
  running_->forwarder->close(ignored);
  running_->process->terminate();
  state_->publish_helper(0, 0);
  running_.reset();
}

asio::awaitable<void> Supervisor::pass() {
  // Empty when the helper is not needed or cannot run; a running helper treats that as a change.
  const std::optional<VlessCfg> wanted = wanted_settings(*state_);

  if (running_) {
    const bool changed = !wanted || *wanted != running_->settings;
    // An error means the state is unknown, an empty optional means the helper still runs, and a
    // value means it exited; the three branches follow that order.
    auto status = running_->process->exit_status();
    if (!status) {
      log(fmt::format("не удалось узнать состояние xray: {}", status.error()));
      stop();
    } else if (!status->has_value()) {
      if (changed) {
        log("настройки VLESS изменились или выход больше не нужен — перезапускаю помощника xray");
        stop();
        // A restart for new settings resets the back-off, and the start is due in this same pass.
        pause_ = std::chrono::seconds(1);
        next_attempt_ = options_.now();
      }
    } else {
      const auto now = options_.now();
      const auto uptime = whole_seconds(now - running_->started);
      // Gives the readers up to kLastWordsWait to drain the pipes, so the message carries the
      // helper's last lines.
      running_->output->wait_for_readers(kLastWordsWait);
      const std::string text =
          fmt::format("xray остановился ({}) через {} с{}", **status, uptime.count(), running_->output->tail_text());
      log(text);
      state_->set_helper_error(text);
      // Example: a death after 90 s resets the pause to 1 s; repeated deaths within 60 s wait 2,
      // 4, 8 s and so on, up to 30 s.
      if (uptime > kLateDeath)
        pause_ = std::chrono::seconds(1);
      else
        grow_pause();
      next_attempt_ = now + pause_;
      // stop comes last because it drops the record that the message above reads.
      stop();
    }
  }

  // Also reached in the same pass right after a stop, when the next attempt is already due.
  if (!running_ && wanted && options_.now() >= next_attempt_) {
    const auto exe = options_.find_executable();
    if (!exe) {
      // Logged and published once; the flag is not reset here, so later searches retry every
      // kMissingRetry without a new message.
      if (!missing_reported_) {
        log(kMissingText);
        state_->set_helper_error(kMissingText);
        missing_reported_ = true;
      }
      next_attempt_ = options_.now() + kMissingRetry;
    } else if (auto started = co_await start(*wanted, *exe); !started) {
      log(fmt::format("помощник xray не запустился: {}", started.error()));
      state_->set_helper_error(started.error());
      grow_pause();
      next_attempt_ = options_.now() + pause_;
    } else {
      log(fmt::format("выход VLESS + Reality: {}:{} (помощник xray, pid {}, локальный порт {})", wanted->server,
                      wanted->port, running_->process->pid(), running_->local_port));
      state_->publish_helper(running_->process->pid(), running_->local_port);
      // An empty error clears one left by an earlier failure.
      state_->set_helper_error("");
    }
  }
}

asio::awaitable<Result<void>> Supervisor::start(const VlessCfg& settings, const fs::path& exe) {
  auto io = co_await asio::this_coro::executor;

  // 1. The forwarder, on this strand so that stop() may close it.
  auto forwarder = std::make_shared<tcp::acceptor>(io);
  std::error_code ec;
  const tcp::endpoint loopback_any(asio::ip::address_v4::loopback(), 0);
  forwarder->open(tcp::v4(), ec);
  // Runs before the child is started and before binding, so the listening socket is marked while
  // nothing else holds it yet.
  if (!ec) platform::keep_from_children(static_cast<platform::NativeSocket>(forwarder->native_handle()));
  if (!ec) forwarder->bind(loopback_any, ec);
  if (!ec) forwarder->listen(asio::socket_base::max_listen_connections, ec);
  // The port is read only when open, bind and listen all succeeded; each step above runs only
  // while ec is clear, so the first failure is the one reported.
  const std::uint16_t forwarder_port = ec ? 0 : forwarder->local_endpoint(ec).port();
  if (ec) co_return fail(fmt::format("не открылся локальный порт пересыльщика: {}", error_text(ec)));
  // Released with the forwarder on every failure below.
  struct CloseOnFailure {
    std::shared_ptr<tcp::acceptor> acceptor;
    bool armed = true;
    // Closing the acceptor stops the accepting spawned below, so a failed start leaves no
    // forwarder open.
    ~CloseOnFailure() {
      std::error_code ignored;
      if (armed) acceptor->close(ignored);
    }
  } forwarder_guard{forwarder};
  // Accepting starts before the helper exists, so the forwarder is already listening when the
  // helper reads its configuration.
  asio::co_spawn(io, accept_forwarded(forwarder, state_, settings.server, settings.port, options_.log), asio::detached);

  // 2. The local SOCKS5 port the helper is to open.
  auto local_port = options_.pick_local_port ? options_.pick_local_port() : pick_free_port(io);
  if (!local_port) co_return fail(fmt::format("нет свободного локального порта: {}", local_port.error()));

  // 3, 4. The run configuration, in a folder only the user reaches. Its
  // parent is the environment's; the folder itself is ours, never a link.
  auto folder = options_.config_folder();
  if (!folder) co_return fail(fmt::format("нет папки для конфигурации xray: {}", folder.error()));
  // Only the last component is created, privately, inside the parent that the environment gives.
  if (auto made = platform::make_private_folder(folder->parent_path(), folder->filename()); !made)
    co_return fail(fmt::format("нет папки для конфигурации xray: {}", made.error()));
  const fs::path run_config = *folder / kRunConfigName;
  struct RemoveFile {
    fs::path path;
    // Deletes the run configuration on every return from here on, success included.
    ~RemoveFile() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } remove_run_config{run_config};
  if (auto written = platform::write_private_file(run_config, write_run_config(settings, *local_port, forwarder_port));
      !written)
    co_return fail(fmt::format("не записалась конфигурация xray: {}", written.error()));

  // 5, 6. The process, bound to this program's life.
  auto child = platform::start_child(exe, {"run", "-config", utf8_of(run_config)}, exe.parent_path());
  if (!child) co_return fail(fmt::format("не запускается {}: {}", utf8_of(exe), child.error()));
  // Failing to bind the child's life to this program's is logged but does not fail the start.
  if (child->binding == platform::LifeBinding::NoJob)
    log("не удалось создать задание Windows: xray не закроется вместе с программой при аварии");
  else if (child->binding == platform::LifeBinding::NotAssigned)
    log("не удалось привязать xray к заданию Windows");
  auto running = std::make_unique<Running>();
  running->process = std::move(child->process);
  running->settings = settings;
  running->started = options_.now();
  running->local_port = *local_port;
  running->forwarder = forwarder;
  running->output = std::make_shared<OutputTail>();

  // 7. Its two output readers.
  spawn_output_reader(std::move(child->output), running->output, options_.log);
  spawn_output_reader(std::move(child->errors), running->output, options_.log);

  // 8. Ready once its own process listens on its port.
  asio::steady_timer pause(io);
  // The deadline uses steady_clock, not options_.now, so a replaced clock does not change the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + options_.ready_limit;
  for (;;) {
    // Each round: ready ends the loop; an exit fails with the tail text; a passed deadline ends
    // the process and fails; otherwise it waits ready_poll and tries again.
    if (co_await helper_ready(running->process->pid(), *local_port)) break;
    auto status = running->process->exit_status();
    if (status && status->has_value()) {
      running->output->wait_for_readers(kLastWordsWait);
      co_return fail(fmt::format("xray сразу завершился ({}){}", **status, running->output->tail_text()));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      running->process->terminate();
      co_return fail(fmt::format("xray не открыл локальный порт за {} с", whole_seconds(options_.ready_limit).count()));
    }
    pause.expires_after(options_.ready_poll);
    co_await pause.async_wait(use_tuple);
  }
  // 9. The file goes with remove_run_config, whatever happened.
  forwarder_guard.armed = false;
  running_ = std::move(running);
  co_return Result<void>{};
}

// The supervisor lives as long as the loop, and the first pass comes one interval after the start.
asio::awaitable<void> run_supervisor(std::shared_ptr<SharedState> state) {
  Supervisor supervisor(std::move(state), Options{});
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    tick.expires_after(kPassInterval);
    co_await tick.async_wait(use_tuple);
    co_await supervisor.pass();
  }
}

}  // namespace helper
