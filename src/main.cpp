// Program entry: version line, argument pass, run mode, error exit.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>

#include "budget.h"
#include "cli.h"
#include "config.h"
#include "console.h"
#include "demo.h"
#include "engine.h"
#include "firewall.h"
#include "helper.h"
#include "links.h"
#include "import.h"
#include "log.h"
#include "paths.h"
#include "platform/args.h"
#include "platform/config_use.h"
#include "platform/console.h"
#include "platform/elevation.h"
#include "platform/error_box.h"
#include "platform/environment.h"
#include "platform/fs.h"
#include "platform/limits.h"
#include "platform/paths.h"
#include "probe.h"
#include "relay.h"
#include "result.h"
#include "runtime.h"
#include "state.h"
#include "text.h"
#include "trust.h"
#include "ui/window.h"
#include "updates.h"
#include "version.h"
#include "windivert.h"

namespace {

void print_out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void print_err(const std::string& s) {
  std::fflush(stdout);
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

constexpr const char* kImportWhileRunning =
    "Quillmesh сейчас запущен, и при следующем сохранении настроек импорт пропал бы. Закройте программу "
    "(значок в трее › «Выход») и повторите импорт.";
// How long a starting copy waits for an import that is writing config.json.
constexpr auto kImportWait = std::chrono::seconds(10);

// The profile named on the command line, else the default one if it is there.
std::optional<std::filesystem::path> profile_to_import(const std::optional<std::string>& profile_option) {
  if (profile_option) return path_from_utf8(*profile_option);
  return import::default_profile_path();
}

// Carries a Proxifier profile over into config.json: no log, nothing
// started.
Result<void> run_import(const std::optional<std::string>& profile_option) {
  const auto found = profile_to_import(profile_option);
  if (!found) return fail("профиль Proxifier не найден. Укажите путь: --import-proxifier <файл.ppx>");
  const std::filesystem::path& profile = *found;
  print_out(fmt::format("Профиль: {}\n", utf8_of(profile)));
  auto imported = import::import_file(profile);
  if (!imported) return fail(imported.error());
  const auto path = config_path();
  // A running copy would write its older configuration over the import.
  const auto alone = platform::take_config_alone(path);
  if (!alone) return fail(kImportWhileRunning);
  auto config = load_config(path);
  if (!config) return fail(config.error());
  const import::MergeOutcome outcome = import::merge_into(*config, *imported);
  if (outcome.proxy_change) print_out(*outcome.proxy_change);
  if (auto saved = save_config(*config, path); !saved) return fail(saved.error());
  print_out(import::report_text(outcome, config->rules.size(), imported->notes, utf8_of(path)));
  return {};
}

// Where config.json cannot be written without administrator rights (the
// program under Program Files or /opt), an elevated copy does the import,
// asked for as the interception modes ask; its exit code is the result.
// The profile is found here, since the elevated copy may see another user's
// folders. Nothing when this process can do the import itself.
std::optional<Result<int>> import_in_elevated_copy(const std::optional<std::string>& profile_option) {
  if (platform::is_elevated() || config_writable(config_path())) return std::nullopt;
  const auto profile = profile_to_import(profile_option);
  if (!profile) return std::nullopt;  // the import tells that itself
  print_out("Нужны права администратора, запрашиваю повышение…\n");
  auto exe = platform::executable_path();
  if (!exe) return Result<int>(fail(fmt::format("не найден путь к программе: {}", exe.error())));
  // The elevated copy may start in another folder.
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(*profile, ec);
  return platform::run_elevated(*exe, {"--import-proxifier", utf8_of(ec ? *profile : absolute)});
}

// The window without elevation, interception, relay or log. Without the
// rights to create config.json the defaults stay in memory; a save then
// shows its failure on the page.
Result<void> run_preview(const CliOptions& options) {
  // The window may save: no import may write beneath it.
  const auto in_use = platform::mark_config_in_use(config_path(), kImportWait);
  auto config = load_config(config_path(), MissingFile::CreateIfAllowed);
  if (!config) return fail(config.error());
  std::shared_ptr<SharedState> state = SharedState::create(std::move(*config));
  // No capture thread will see the system check's DNS query.
  state->dns_probe.no_engine = true;
  if (options.demo) demo::fill(*state, std::chrono::system_clock::now());
  return ui::open_window(state, false, options.tab);
}

void start_helper_supervisor(Runtime& runtime, const std::shared_ptr<SharedState>& state) {
  // Its own strand: the passes, starts, stops and the forwarder's accepting
  // never run at the same time.
  asio::co_spawn(asio::make_strand(runtime.context()), helper::run_supervisor(state), asio::detached);
}

// The VLESS helper alone, for N seconds, with the link from the environment.
Result<void> run_helper_test(std::uint64_t seconds) {
  const auto link = platform::environment_value("QUILLMESH_VLESS_LINK");
  if (!link || !text::is_valid_utf8(*link)) return fail("нет переменной QUILLMESH_VLESS_LINK");
  links::Parsed parsed = links::parse(*link);
  if (auto* failure = std::get_if<Failure>(&parsed)) return fail(failure->text);
  auto* vless = std::get_if<links::VlessLink>(&parsed);
  if (vless == nullptr) return fail("нужна ссылка vless://");
  log_start();
  Config config = default_config();
  config.outbound = OutboundKind::vless;
  config.vless = std::move(vless->settings);
  std::shared_ptr<SharedState> state = SharedState::create(std::move(config));
  auto runtime = Runtime::create();
  if (!runtime) return fail(runtime.error());
  start_helper_supervisor(**runtime, state);
  for (std::uint64_t i = 0; i < seconds; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    print_out(fmt::format("локальный порт помощника: {}\n", state->helper_local_port()));
  }
  (*runtime)->shutdown();
  runtime->reset();
  return {};
}

constexpr auto kTimedRunPass = std::chrono::milliseconds(400);
constexpr std::size_t kTimedRunWindow = 50;
constexpr std::size_t kSuggestionsShown = 20;
constexpr auto kSettleBeforeInterception = std::chrono::milliseconds(200);
constexpr auto kUdpEndWait = std::chrono::seconds(2);

// N seconds of one line per new connection, until the time is up or the
// console asks to stop. The UDP flows still open then are ended, so that
// they get their lines too: a flow is journaled only when it ends, and one
// that ended by going idle would have needed a run of minutes.
void timed_text_run(const SharedState& state, std::uint64_t seconds, relay::UdpService* udp) {
  static std::atomic<bool> running{true};
  platform::clear_on_stop_request(&running);
  // Far enough for any real run, and no overflow of the clock.
  const auto limit = std::chrono::seconds(std::min<std::uint64_t>(seconds, 100ull * 365 * 24 * 3600));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  JournalReader reader(kTimedRunWindow);
  while (running.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        kTimedRunPass, std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), {})));
    for (const JournalRecord& record : reader.next(state.journal)) print_out(console_line(record));
  }
  if (udp && udp->stop) {
    udp->stop();
    udp->ended.wait_for(kUdpEndWait);
    for (const JournalRecord& record : reader.next(state.journal)) print_out(console_line(record));
  }
  const std::vector<Candidate> candidates = state.suggestions.candidates();
  if (candidates.empty()) return;
  print_out("\nНе открылось напрямую (кандидаты в правила):\n");
  for (std::size_t i = 0; i < candidates.size() && i < kSuggestionsShown; ++i)
    print_out(suggestion_line(candidates[i]));
}

// The interception library beside the executable, or the list of places it
// was looked for.
Result<std::filesystem::path> locate_divert_library() {
  std::vector<std::filesystem::path> candidates;
  if (auto exe = platform::executable_path()) candidates.push_back(exe->parent_path() / "WinDivert.dll");
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::status(candidate, ec))) return candidate;
  }
  std::string places;
  for (const auto& candidate : candidates) {
    if (!places.empty()) places += "\n  ";
    places += utf8_of(candidate);
  }
  return fail(fmt::format("не найден WinDivert.dll. Ожидался в одном из мест:\n  {}", places));
}

// The relay listens before this returns: interception must never send
// connections to a port nobody serves (that would cut the machine off).
// Its UDP side, at the same port number, while UDP goes through the tunnel.
Result<std::optional<relay::UdpService>> start_relay(Runtime& runtime, const std::shared_ptr<SharedState>& state,
                                                     std::uint16_t port) {
  auto acceptor = relay::listen_on(runtime.context().get_executor(), port);
  if (!acceptor) return fail(acceptor.error());
  std::optional<asio::ip::udp::socket> datagrams;
  if (state->with_config([](const Config& c) { return c.udp_through_tunnel; })) {
    auto bound = relay::bind_udp(runtime.datagram_context().get_executor(), port);
    if (!bound) return fail(bound.error());
    datagrams.emplace(std::move(*bound));
  }
  asio::co_spawn(runtime.context(), relay::serve(state, std::move(*acceptor)), asio::detached);
  std::optional<relay::UdpService> udp;
  if (datagrams) udp = relay::serve_udp(state, std::move(*datagrams));
  return udp;
}

// The exit code of a run that did not fail: 0, or the elevated copy's when
// this run only asked for the rights.
Result<int> run_interception(const CliOptions& options, const std::vector<std::string>& rest) {
  if (!platform::is_elevated()) {
    print_out("Нужны права администратора, запрашиваю повышение…\n");
    auto exe = platform::executable_path();
    if (!exe) return fail(fmt::format("не найден путь к программе: {}", exe.error()));
    return platform::relaunch_elevated(*exe, rest);
  }
  log_start();
  auto divert = locate_divert_library();
  if (!divert) return fail(divert.error());
  print_out(fmt::format("WinDivert: {}\n", utf8_of(*divert)));
  if (auto loaded = windivert::load(*divert); !loaded) return fail(loaded.error());

  const auto path = config_path();
  const auto in_use = platform::mark_config_in_use(path, kImportWait);
  auto config = load_config(path);
  if (!config) return fail(config.error());
  // It holds passwords: administrators may change it, the user only read it.
  if (auto restricted = platform::restrict_file(path, platform::UserRead::Yes); !restricted)
    log_line(fmt::format("права на {} не выставлены: {}", utf8_of(path), restricted.error()));
  print_out(fmt::format("Конфигурация: {}\n", utf8_of(path)));
  print_out(fmt::format("Прокси: {}://{}:{}\n", config->proxy.type, config->proxy.host, config->proxy.port));
  print_out(fmt::format("Правил: {}, порт перехвата: {}\n", config->rules.size(), config->listen_port));
  const std::uint16_t listen_port = config->listen_port;

  std::shared_ptr<SharedState> state = SharedState::create(std::move(*config));
  platform::raise_open_file_limit();
  auto runtime = Runtime::create();
  if (!runtime) return fail(runtime.error());
  const budget::Plan budget = budget::plan(platform::open_file_limit(), (*runtime)->threads());
  state->connections.set_ceiling(budget.ceiling);
  print_out(fmt::format("Соединений одновременно: до {} (дескрипторов {}, из них в запасе {})\n", budget.ceiling,
                        budget.limit, budget.reserve));
  // The allow rule before the port opens, so that Windows never asks (a
  // cancelled question leaves rules that block every redirected connection).
  if (auto exe = platform::executable_path()) firewall::prepare(*exe, listen_port, log_line);
  auto relay = start_relay(**runtime, state, listen_port);
  if (!relay) {
    (*runtime)->shutdown();
    return fail(relay.error());
  }
  asio::co_spawn((*runtime)->context(), relay::run_probe(state, (*runtime)->blocking()), asio::detached);
  start_helper_supervisor(**runtime, state);
  spawn_log_thread(state);
  std::this_thread::sleep_for(kSettleBeforeInterception);

  auto interceptor = engine::start(state, listen_port);
  if (!interceptor) {
    (*runtime)->shutdown();
    return fail(interceptor.error());
  }
  Result<void> result;
  if (options.duration) {
    print_out(fmt::format("\nПерехват запущен на {} с.\n\n", *options.duration));
    timed_text_run(*state, *options.duration, *relay ? &**relay : nullptr);
  } else {
    print_out("\nПерехват запущен, открываю окно.\n\n");
    // How to start us again, for an installer that replaces us meanwhile.
    if (auto folder = admin_only_folder())
      if (auto noted = updates::remember_launch(*folder, options.start_hidden); !noted)
        log_line(fmt::format("не записалось, как перезапустить программу после обновления: {}", noted.error()));
    result = ui::open_window(state, options.start_hidden, std::nullopt, ui::WithoutWindow::TrayOnly);
  }

  print_out("\nОстанавливаюсь…\n");
  engine::stop(*interceptor);
  (*runtime)->shutdown();
  runtime->reset();
  finish_log_thread();
  state.reset();
  if (!result) return fail(result.error());
  return 0;
}

Result<int> exit_code_of(const Result<void>& result) {
  if (!result) return fail(result.error());
  return 0;
}

Result<int> run(const CliOptions& options, const std::vector<std::string>& rest) {
  switch (run_mode(options)) {
    case RunMode::Import:
      return exit_code_of(run_import(*options.import_proxifier));
    case RunMode::HelperTest:
      return exit_code_of(run_helper_test(*options.vless_serve));
    case RunMode::Preview:
      return exit_code_of(run_preview(options));
    case RunMode::Interception:
      return run_interception(options, rest);
  }
  return 0;
}

int error_exit(const std::string& error, const std::vector<std::string>& args) {
  const std::string text = fmt::format("Ошибка: {}", error);
  print_err("\n" + text + "\n");
  // Standard error of a program started from the desktop reaches nobody:
  // the log keeps the error, and a box shows it (and is the wait).
  log_file_line(text);
  if (!platform::error_output_is_real()) {
    platform::show_error_box(kProductName, text);
    return 1;
  }
  if (error_exit_waits_for_enter(args)) {
    print_err("\nНажмите Enter, чтобы закрыть окно.\n");
    std::string line;
    std::getline(std::cin, line);
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything can touch TLS: no configuration file, no key log.
  trust::setup_tls_library();
  print_out(fmt::format("{} {}\n", kProductName, kVersion));
  const std::vector<std::string> args = platform::utf8_arguments(argc, argv);
  // The arguments after the program's own path.
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  const CliOptions options = parse_cli(rest);
  if (run_mode(options) == RunMode::Import) {
    if (auto elevated = import_in_elevated_copy(*options.import_proxifier)) {
      if (!*elevated) return error_exit(elevated->error(), args);
      return **elevated;
    }
  }
  auto result = run(options, rest);
  if (!result) return error_exit(result.error(), args);
  return *result;
}
