#include "ui/settings_edit.h"

#include <fmt/format.h>

#include <variant>

#include "links.h"
#include "logon_task.h"
#include "ui/ui_state.h"

namespace ui {

LinkMessage apply_link(Config& config, std::string& link_text) {
  const links::Parsed parsed = links::parse(link_text);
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

void change_autostart(UiState& ui, bool wanted, const AutostartCalls& calls) {
  const Result<void> done = wanted ? calls.enable() : calls.disable();
  if (done) {
    ui.autostart = wanted;
    ui.status = wanted ? "Автозапуск включён" : "Автозапуск выключен";
  } else {
    ui.status = fmt::format("Не получилось: {}", done.error());
    ui.autostart = calls.is_enabled();
  }
  ui.draft.config.autostart = ui.autostart;
}

}  // namespace ui
