/*
 * Periodically checks whether the configured outbound, a SOCKS5 proxy or a Trojan or VLESS tunnel,
 * can reach a probe target, and publishes the result in the shared state. run_probe drives a
 * ProbeLoop: each cycle copies the settings, runs the check for the current kind, counts
 * consecutive failures, logs changes of status, purges the shared tables and returns the wait
 * before the next cycle. Network and system effects go through an Actions table, which
 * system_actions fills with the real ones. With auto-detection a failing SOCKS5 proxy starts a
 * search of local candidate ports, and a chosen port is saved to the configuration.
 */
#include "probe.h"

#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "budget.h"
#include "log.h"
#include "state.h"
#include "text.h"
#include "trojan.h"

namespace probe {

namespace {

using Clock = std::chrono::steady_clock;
using net::tcp;

// Yields the error code in a tuple instead of throwing, so a cancelled wait can be told apart.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// `work()` on `where`, the caller resuming on its own executor; in place
// when there is no `where`.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_on(const asio::any_io_executor& where, F work) {
  using T = std::invoke_result_t<F&>;
  // A null executor means no separate pool: the work runs inline on the caller's thread.
  if (!where) co_return work();
  co_return co_await asio::co_spawn(
      where, [work = std::move(work)]() mutable -> asio::awaitable<T> { co_return work(); }, asio::use_awaitable);
}

// Rounds up: 2.3 s gives 3, so a message never states a shorter limit than the real one.
long long whole_seconds(Clock::duration limit) { return std::chrono::ceil<std::chrono::seconds>(limit).count(); }

asio::awaitable<Result<void>> open_and_close_tunnel(TrojanCfg cfg, net::Target target) {
  auto stream = co_await trojan::connect(std::move(cfg), std::move(target));
  if (!stream) co_return fail(stream.error());
  std::error_code ignored;
  (*stream)->next_layer().close(ignored);
  co_return Result<void>{};
}

struct CycleSettings {
  OutboundKind kind;
  std::string probe_target;
  bool auto_detect;
  TrojanCfg trojan;
  VlessCfg vless;
};

}  // namespace

net::Target probe_target(std::string_view text) {
  // The last colon splits off the port: "example.org:8443" gives port 8443; a tail that is no
  // 16-bit number leaves the whole text as host with kDefaultProbePort.
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    if (const auto port = text::parse_u16(text.substr(colon + 1)))
      return net::Target::name(std::string(text.substr(0, colon)), *port);
  }
  return net::Target::name(std::string(text), kDefaultProbePort);
}

Actions system_actions(const std::shared_ptr<SharedState>& state, asio::any_io_executor blocking) {
  Actions actions;
  actions.blocking = std::move(blocking);
  actions.speaks_socks5 = &socks5::speaks_socks5;
  actions.reaches_through = &socks5::reaches_through;
  actions.open_tunnel = &open_and_close_tunnel;
  actions.candidates = [state](std::uint16_t configured, std::uint16_t relay, std::uint32_t pid) {
    return discover::candidates(configured, relay, pid, discover::system_sources(state->processes));
  };
  actions.save_found_port = [state](std::uint16_t port) { return relay::save_found_port(*state, port); };
  actions.log = [](std::string_view text) { log_line(text); };
  return actions;
}

ProbeLoop::ProbeLoop(std::shared_ptr<SharedState> state, Actions actions)
    : state_(std::move(state)), actions_(std::move(actions)) {}

asio::awaitable<std::chrono::seconds> ProbeLoop::cycle() {
  // One copy under the config lock, so the whole cycle sees consistent settings even if they
  // change meanwhile.
  const CycleSettings settings = state_->with_config([](const Config& c) {
    return CycleSettings{c.outbound, c.proxy.probe_target, c.proxy.auto_detect, c.trojan, c.vless};
  });
  const net::Target target = probe_target(settings.probe_target);

  shortages_at_start_ = budget::shortages();
  // spare_ is released for the checks and taken back afterwards; failing to take it back counts as
  // a shortage.
  spare_.release();
  bool ok = false;
  switch (settings.kind) {
    case OutboundKind::socks5: ok = co_await check_socks5(target, settings.auto_detect); break;
    case OutboundKind::trojan: ok = co_await check_trojan(settings.trojan, target); break;
    case OutboundKind::vless: ok = co_await check_vless(settings.vless, target); break;
  }
  if (!spare_.retake()) budget::note_shortage();

  // A failure during a descriptor shortage says nothing about the outbound: alive state and
  // failure count stay as they were, the notice is logged once per shortage, and the down interval
  // is used.
  if (!ok && starved()) {
    if (!starved_logged_) actions_.log("проверка выхода отложена: у программы не осталось дескрипторов");
    starved_logged_ = true;
    purge_tables();
    co_return kDownInterval;
  }
  starved_logged_ = false;

  if (ok) {
    failures_ = 0;
  } else if (failures_ < kFailuresToFall) {
    ++failures_;
  }
  const bool alive = failures_ < kFailuresToFall;
  state_->set_outbound_alive(alive);

  const Status status = alive ? Status::Alive : Status::NotAlive;
  // Logs only on a change of published status; for tunnels only coming up is logged here, failures
  // being reported through log_failure.
  if (status != published_) {
    switch (settings.kind) {
      case OutboundKind::socks5: {
        const ProxyServer server = state_->proxy_server();
        const std::string proxy = socks5::server_text(server.host, server.port);
        actions_.log(alive ? fmt::format("прокси {} доступен", proxy) : fmt::format("прокси {} не отвечает", proxy));
        break;
      }
      case OutboundKind::trojan:
        if (alive) actions_.log(fmt::format("туннель {}:{} поднят", settings.trojan.server, settings.trojan.port));
        break;
      case OutboundKind::vless:
        if (alive)
          actions_.log(fmt::format("туннель VLESS + Reality {}:{} поднят", settings.vless.server, settings.vless.port));
        break;
    }
    published_ = status;
  }

  purge_tables();
  co_return alive ? kAliveInterval : kDownInterval;
}

asio::awaitable<bool> ProbeLoop::check_socks5(const net::Target& target, bool auto_detect) {
  const ProxyServer server = state_->proxy_server();
  // A name is looked up at every check, as the relay does for every connection.
  const auto located = co_await net::locate(server.host, server.port);
  if (!located)
    log_failure(fmt::format("прокси {} недоступен: {}", socks5::server_text(server.host, server.port),
                            located.error()));
  const tcp::endpoint proxy = located ? *located : tcp::endpoint();
  bool answers = false;
  if (located) answers = co_await actions_.speaks_socks5(proxy);

  // Failed outcomes in the journal since the previous check; if the counter went backwards the
  // difference is taken as zero.
  const std::uint64_t failed_now = state_->journal.count(Outcome::Failed);
  const std::uint64_t failed_new = failed_now >= failed_seen_ ? failed_now - failed_seen_ : 0;
  failed_seen_ = failed_now;

  if (answers) {
    const std::uint64_t before = socks5_cycles_++;
    // The deep check runs on the first answering cycle, on every kDeepEvery-th and when failures
    // piled up: with kDeepEvery at 10, cycles 0, 9, 19 and so on are deep.
    const bool deep = before == 0 || (before + 1) % kDeepEvery == 0 || failed_new >= kFailedPileUp;
    if (deep && !co_await actions_.reaches_through(proxy, state_->proxy_credentials(), target)) {
      if (!starved())
        actions_.log(fmt::format("прокси на порту {} соглашается соединять, но до {} не доводит", proxy.port(),
                                 target.text()));
      answers = false;
    }
  }
  // Without descriptors every candidate would look dead too.
  if (!answers && auto_detect && !starved()) answers = co_await search(target);
  co_return answers;
}

// Scans local candidate ports for a SOCKS5 server that reaches the target, keeping the first that
// only greets as a fallback.
asio::awaitable<bool> ProbeLoop::search(const net::Target& target) {
  const auto [configured, relay_port] =
      state_->with_config([](const Config& c) { return std::pair{c.proxy.port, c.listen_port}; });
  const std::uint32_t own_pid = state_->program_pid();
  const auto list =
      co_await run_on(actions_.blocking, [&] { return actions_.candidates(configured, relay_port, own_pid); });
  const auto credentials = state_->proxy_credentials();

  std::optional<discover::ProxyCandidate> fallback;
  std::optional<discover::ProxyCandidate> chosen;
  for (const auto& candidate : list) {
    const tcp::endpoint local(asio::ip::address_v4::loopback(), candidate.port);
    // Each greeting is bounded by greeting_limit; a timeout or a refusal skips the candidate.
    const auto greeted = co_await net::within(actions_.speaks_socks5(local), actions_.greeting_limit);
    if (!greeted.value_or(false)) continue;
    if (!fallback) fallback = candidate;
    if (co_await actions_.reaches_through(local, credentials, target)) {
      chosen = candidate;
      break;
    }
    actions_.log(fmt::format("порт {}: SOCKS5 отвечает, но до {} через него не достучаться", candidate.port,
                             target.text()));
  }
  if (!chosen && fallback) {
    actions_.log(fmt::format("ни один прокси не пропускает наружу, работаю через порт {}", fallback->port));
    chosen = fallback;
  }
  if (!chosen) co_return false;

  // The "found" line appears only when the port really changed.
  if (state_->switch_proxy_port(chosen->port)) {
    actions_.log(fmt::format("прокси найден на порту {} ({})", chosen->port, discover::to_string(chosen->kind)));
    // A failed save is only logged: the switch in memory stays in force.
    if (auto saved = actions_.save_found_port(chosen->port); !saved)
      actions_.log(fmt::format("порт найден, но не сохранился в настройки: {}", saved.error()));
  }
  co_return true;
}

asio::awaitable<bool> ProbeLoop::check_trojan(const TrojanCfg& trojan, const net::Target& target) {
  if (trojan.server.empty() || trojan.password.empty()) {
    log_failure("туннель не настроен: нужны адрес сервера и пароль");
    co_return false;
  }
  // An empty result means tunnel_limit ran out; a failed inner result carries the connect error.
  const auto opened = co_await net::within(actions_.open_tunnel(trojan, target), actions_.tunnel_limit);
  if (!opened) {
    log_failure(fmt::format("туннель {}:{} не ответил за {}с", trojan.server, trojan.port,
                            whole_seconds(actions_.tunnel_limit)));
    co_return false;
  }
  if (!*opened) {
    log_failure(fmt::format("туннель {}:{} не поднимается: {}", trojan.server, trojan.port, opened->error()));
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> ProbeLoop::check_vless(const VlessCfg& vless, const net::Target& target) {
  if (vless.server.empty() || vless.uuid.empty() || vless.public_key.empty() || vless.sni.empty()) {
    log_failure("туннель VLESS не настроен: нужна ссылка на сервер");
    co_return false;
  }
  // Port 0 means the xray helper has no local port yet; its last error, if any, goes into the
  // message.
  const std::uint16_t helper_port = state_->helper_local_port();
  if (helper_port == 0) {
    const std::string why = state_->helper_error();
    log_failure(fmt::format("туннель VLESS: {}", why.empty() ? std::string("помощник xray ещё не запущен")
                                                             : fmt::format("помощник xray не работает: {}", why)));
    co_return false;
  }
  const tcp::endpoint helper(asio::ip::address_v4::loopback(), helper_port);
  if (co_await actions_.reaches_through(helper, std::nullopt, target)) co_return true;
  log_failure(fmt::format("туннель VLESS {}:{} не пропускает трафик", vless.server, vless.port));
  co_return false;
}

void ProbeLoop::log_failure(std::string_view text) {
  // Failures are logged only while the outbound is not already published as down and no shortage
  // occurred, so a dead outbound is not reported every cycle.
  if (published_ != Status::NotAlive && !starved()) actions_.log(text);
}

bool ProbeLoop::starved() const { return budget::shortages() != shortages_at_start_; }

// Runs at the end of every cycle, starved ones included, to drop stale entries from the shared
// tables.
void ProbeLoop::purge_tables() {
  state_->nat.purge();
  state_->processes.purge();
  state_->learned_names.purge();
  state_->suggestions.purge();
  state_->purge_port_maps();
}

}  // namespace probe

namespace relay {

asio::awaitable<void> run_probe(std::shared_ptr<SharedState> state, asio::any_io_executor blocking) {
  probe::ProbeLoop loop(state, probe::system_actions(state, std::move(blocking)));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The wait is whatever the cycle returned: kAliveInterval while alive, kDownInterval
    // otherwise.
    timer.expires_after(co_await loop.cycle());
    auto [ec] = co_await timer.async_wait(probe::use_tuple);
    if (ec == asio::error::operation_aborted) co_return;  // the run time is shutting down
  }
}

Result<void> save_found_port(SharedState& state, std::uint16_t port, const ConfigWriter& write) {
  // The capture threads and the relay take the configuration lock for every
  // decision: it covers the change and the copy, never the (slow) write.
  const auto file_turn = state.lock_config_file();
  // file_turn is held until return, so two saves cannot write the file at once, while the config
  // lock covers only this update.
  const auto snapshot = state.update_config([&](Config& config) -> std::optional<Config> {
    // A configured port of 0 is left as it is and nothing is written.
    if (config.proxy.port == 0) return std::nullopt;
    config.proxy.port = port;
    return config;
  });
  if (!snapshot) return {};
  return write(*snapshot);
}

Result<void> save_found_port(SharedState& state, std::uint16_t port, const std::filesystem::path& file) {
  return save_found_port(state, port, [&](const Config& config) { return save_config(config, file); });
}

}  // namespace relay
