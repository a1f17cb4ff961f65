/*
 * Carries out the settings-page actions that are more than a field edit. apply_link writes a
 * parsed Trojan or VLESS link into the config and selects that outbound. Autostart changes go
 * through AutostartCalls, either on the window's thread or on a detached thread. That thread
 * leaves its outcome in ui.autostart_slot, and show_autostart_when_done takes it out on a later
 * frame. The slot's busy flag lets only one background call run at a time.
 */
#include "ui/settings_edit.h"

#include <fmt/format.h>

#include <thread>
#include <variant>

#include "links.h"
#include "logon_task.h"
#include "ui/ui_state.h"

namespace ui {

LinkMessage apply_link(Config& config, std::string& link_text) {
  const links::Parsed parsed = links::parse(link_text);
  // Returns before touching config or the text, so a refused link stays in the field for
  // correcting.
  if (const auto* failure = std::get_if<Failure>(&parsed)) return LinkMessage{false, failure->text};
  LinkMessage message{true, {}};
  if (const auto* trojan = std::get_if<links::TrojanLink>(&parsed)) {
    config.trojan = trojan->settings;
    config.outbound = OutboundKind::trojan;
    message.text = fmt::format("Trojan, сервер {}:{}. Нажмите «Сохранить и применить».", config.trojan.server,
                               config.trojan.port);
  } else if (const auto* vless = std::get_if<links::VlessLink>(&parsed)) {
    config.vless = vless->settings;
    config.outbound = OutboundKind::vless;
    message.text = fmt::format("VLESS + Reality, сервер {}:{}. Нажмите «Сохранить и применить».",
                               config.vless.server, config.vless.port);
  }
  // Cleared only after a successful parse.
  link_text.clear();
  return message;
}

std::optional<std::string> proxy_port_note(std::uint16_t configured, std::uint16_t in_use) {
  if (configured == 0) return "0 — не привязываться, искать каждый раз";
  // 0 in use: nothing found yet, so nothing to tell.
  if (in_use != 0 && in_use != configured) return fmt::format("сейчас работает {}", in_use);
  return std::nullopt;
}

std::optional<std::string> vless_summary(const VlessCfg& vless) {
  if (vless.server.empty() || vless.uuid.empty() || vless.public_key.empty() || vless.sni.empty())
    return std::nullopt;
  return fmt::format("{}:{}  ·  маскировка под {}", vless.server, vless.port, vless.sni);
}

AutostartCalls system_autostart() {
  return AutostartCalls{[] { return logon_task::is_enabled(); }, [] { return logon_task::enable(); },
                        [] { return logon_task::disable(); }};
}

AutostartOutcome autostart_change(bool wanted, const AutostartCalls& calls) {
  const Result<void> done = wanted ? calls.enable() : calls.disable();
  // On success the switch takes the wanted state without asking the system again; on failure a
  // fresh is_enabled shows what really holds.
  if (done) return AutostartOutcome{wanted, wanted ? "Автозапуск включён" : "Автозапуск выключен"};
  return AutostartOutcome{calls.is_enabled(), fmt::format("Не получилось: {}", done.error())};
}

void show_autostart(UiState& ui, const AutostartOutcome& outcome) {
  ui.autostart = outcome.enabled;
  // A plain read carries no status: only the switch moves, and the working copy keeps its value.
  if (!outcome.status) return;
  ui.status = *outcome.status;
  ui.draft.config.autostart = ui.autostart;
}

void change_autostart(UiState& ui, bool wanted, const AutostartCalls& calls) {
  show_autostart(ui, autostart_change(wanted, calls));
}

namespace {

template <class Work>
bool start_autostart_thread(UiState& ui, Work work) {
  // exchange returns the old value: true means a call is already running, so nothing starts;
  // otherwise the flag is now set.
  if (ui.autostart_slot->busy.exchange(true)) return false;
  // The thread captures the slot handle, not ui, and owns its work by move.
  std::thread([slot = ui.autostart_slot, work = std::move(work)] {
    AutostartOutcome outcome = work();
    std::lock_guard lock(slot->mutex);
    // The outcome is stored under the mutex before busy is cleared, so the next call cannot start
    // until this outcome is in place.
    slot->outcome = std::move(outcome);
    slot->busy.store(false);
  }).detach();
  return true;
}

}  // namespace

bool start_autostart_read(UiState& ui, AutostartCalls calls) {
  return start_autostart_thread(ui, [calls = std::move(calls)] { return AutostartOutcome{calls.is_enabled(), {}}; });
}

bool start_autostart_change(UiState& ui, bool wanted, AutostartCalls calls) {
  return start_autostart_thread(ui, [wanted, calls = std::move(calls)] { return autostart_change(wanted, calls); });
}

void show_autostart_when_done(UiState& ui) {
  std::optional<AutostartOutcome> outcome;
  {
    std::lock_guard lock(ui.autostart_slot->mutex);
    // Swapping takes the outcome out and leaves the slot empty, so each outcome is shown once.
    outcome.swap(ui.autostart_slot->outcome);
  }
  if (outcome) show_autostart(ui, *outcome);
}

}  // namespace ui
