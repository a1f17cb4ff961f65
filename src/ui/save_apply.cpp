#include "ui/save_apply.h"

#include <fmt/format.h>

#include "state.h"
#include "ui/rules_edit.h"
#include "ui/ui_state.h"

namespace ui {

void save_and_apply(UiState& ui) {
  commit_texts(ui.draft);
  SharedState& state = *ui.state;
  // Held to the end of the write: the probe's copy of an older record can
  // never land on top of this one.
  const auto file_turn = state.lock_config_file();
  state.replace_config(ui.draft.config);
  state.recompile_rules();
  const std::uint16_t port = ui.draft.config.proxy.port;
  // Another port is unproven until the probe has checked it.
  if (state.switch_proxy_port(port)) state.set_outbound_alive(false);
  if (auto saved = save_config(ui.draft.config, ui.config_file); saved)
    ui.status = "Сохранено, правила применены";
  else
    ui.status = fmt::format("Не сохранилось: {}", saved.error());
}

void add_to_tunnel(UiState& ui, std::string_view site_or_address) {
  const std::string pattern = tunnel_pattern(site_or_address);
  // A name from a DNS query may hold a comma: at the next save the sites text
  // would cut it into two other patterns, one of them far broader.
  if (!fits_sites_text(pattern)) {
    ui.status = fmt::format("Имя {} не годится для правила", site_or_address);
    return;
  }
  if (!append_tunnel_rule(ui.draft, pattern)) {
    ui.status = fmt::format("Правило {} уже есть", pattern);
    return;
  }
  save_and_apply(ui);
  // A failed write stays on screen: the rule works now but would be gone
  // after a restart.
  if (ui.status == "Сохранено, правила применены")
    ui.status = fmt::format("Добавлено правило {}", pattern);
}

}  // namespace ui
