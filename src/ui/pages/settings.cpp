// The settings page: the way out, the behaviour of interception, autostart
// and the two service lists. Everything but autostart edits the working copy
// that "Сохранить и применить" puts into force.

#include <imgui.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string>

#include "state.h"
#include "text.h"
#include "ui/fonts.h"
#include "ui/pages.h"
#include "ui/rules_edit.h"
#include "ui/save_apply.h"
#include "ui/settings_edit.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace ui {

namespace {

// The combo index is cast straight to OutboundKind, so these labels must keep the order of that
// enum's values.
constexpr std::array<const char*, 3> kOutboundLabels{"внешний прокси (SOCKS5)", "свой туннель (Trojan)",
                                                     "VLESS + Reality (через помощника xray)"};
// The index is cast to OnProxyDown, so the order must match that enum.
constexpr std::array<const char*, 2> kOnDownLabels{"не выпускать", "пустить напрямую"};
// The index is cast to Action, in the same order as the labels on the rules page.
constexpr std::array<const char*, 3> kActionLabels{"в туннель", "напрямую", "запретить"};
// Field widths in pixels.
constexpr float kWideField = 300;
constexpr float kHostField = 160;
constexpr float kPortField = 90;
constexpr float kShortCombo = 200;
constexpr const char* kLinkHint = "vless://… или trojan://… из вашего VPN";
constexpr const char* kServerHint = "имя сервера, например vpn.example.net";
constexpr const char* kSniHint = "если отличается от имени сервера";

// Two columns: muted labels at the left, controls 18 px to their right, rows
// 10 px apart. The label column is as wide as the widest label of the card.
class Grid {
 public:
  // Every label the card may show is measured up front, so the control column keeps its place
  // whichever rows are drawn.
  explicit Grid(std::initializer_list<const char*> labels) {
    const Theme& t = theme();
    float widest = 0;
    for (const char* l : labels) widest = std::max(widest, text_size(l, t.body_size).x);
    // The left edge is the cursor X when the grid is built, and every row's label goes back to it.
    left_ = ImGui::GetCursorPosX();
    controls_ = left_ + widest + t.grid_label_gap;
  }

  // A row's label, centred on the first line of controls; the cursor then
  // stands at the control column.
  void row(const char* label) {
    const Theme& t = theme();
    // The post-increment gives a gap before each row except the first.
    if (rows_++ != 0) space(t.grid_line_gap);
    const float y = ImGui::GetCursorPosY();
    // The label is lowered by half the difference between the row height and the font height, so
    // it sits mid-row.
    ImGui::SetCursorPos(ImVec2(left_, y + (t.row_height - font(t.body_size)->FontSize) / 2.0f));
    text(label, t.text_muted, t.body_size);
    // The cursor goes back to the row's top, so controls start level with the row and not with the
    // lowered label.
    ImGui::SetCursorPos(ImVec2(controls_, y));
  }

  // The next line of the current row, in the control column.
  void next_line() const { ImGui::SetCursorPosX(controls_); }

 private:
  float left_ = 0;
  float controls_ = 0;
  int rows_ = 0;
};

// Text beside a control, centred on the interactive row.
void beside(std::string_view s, Rgb colour, float size) {
  const Theme& t = theme();
  ImGui::SameLine(0.0f, t.spacing_x);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 ts = text_size(s, size);
  ImFont* f = font(size);
  // The end pointer is passed because a string_view need not be null-terminated.
  ImGui::GetWindowDrawList()->AddText(f, f->FontSize, ImVec2(at.x, at.y + (t.row_height - ts.y) / 2.0f),
                                      packed(colour), s.data(), s.data() + s.size());
  ImGui::Dummy(ImVec2(ts.x, t.row_height));
}

// Returns only the check box's change flag. The label beside it is painted and is not a control.
bool labelled_check(const char* id, bool* value, const char* label) {
  const bool changed = check_box(id, value);
  beside(label, theme().text, theme().body_size);
  return changed;
}

// Deduces N from the label array and forwards it to combo.
template <std::size_t N>
bool enum_combo(const char* id, int* current, const std::array<const char*, N>& labels, float width) {
  return combo(id, current, labels, width);
}

// A continuation line of the current row, placed in the control column under the controls.
void line_under(std::string_view s, Rgb colour, float size, const Grid& grid) {
  grid.next_line();
  text(s, colour, size);
}

// --- "Промежуточный узел" ---------------------------------------------------------

void way_out_card(UiState& ui, const Snapshot& s) {
  const Theme& t = theme();
  Config& c = ui.draft.config;
  SectionCard card("way-out", "Промежуточный узел");
  // The list holds the labels of all outbound kinds, so the column width does not jump when the
  // kind changes.
  Grid grid({"Ссылка на сервер", "Способ выхода", "Адрес и порт", "Поиск порта", "Сервер и порт", "Пароль",
             "Имя для TLS", "Сервер", "Помощник xray", "Если узел недоступен"});

  grid.row("Ссылка на сервер");
  text_field("##link", &ui.link_text, kWideField, kLinkHint);
  ImGui::SameLine(0.0f, t.spacing_x);
  // Trimming means a link made only of spaces counts as absent.
  const bool has_link = !text::trim(ui.link_text).empty();
  if (button("Применить ссылку", ButtonKind::Ordinary, nullptr, has_link))
    ui.link_message = apply_link(c, ui.link_text);
  if (ui.link_message)
    line_under(ui.link_message->text, ui.link_message->ok ? t.success : t.error, t.small_size, grid);

  grid.row("Способ выхода");
  int kind = static_cast<int>(c.outbound);
  // Only a changed selection is written back, and the index is cast to the enum.
  if (enum_combo("##outbound", &kind, kOutboundLabels, kWideField)) c.outbound = static_cast<OutboundKind>(kind);

  // Only the fields of the selected kind are drawn. The other kinds keep their values in the
  // config.
  switch (c.outbound) {
    case OutboundKind::socks5: {
      grid.row("Адрес и порт");
      text_field("##proxy-host", &c.proxy.host, kHostField);
      ImGui::SameLine(0.0f, t.spacing_x);
      // The proxy port accepts 0, while the Trojan port below starts at 1.
      number_field("##proxy-port", &c.proxy.port, 0, 65535, kPortField);
      // A note appears only when proxy_port_note returns one for the typed port and the snapshot's
      // proxy_port.
      if (const auto note = proxy_port_note(c.proxy.port, s.proxy_port))
        line_under(*note, t.text_muted, t.small_size, grid);
      grid.row("Поиск порта");
      labelled_check("##auto-detect", &c.proxy.auto_detect, "находить самостоятельно, если указанный молчит");
      break;
    }
    case OutboundKind::trojan: {
      grid.row("Сервер и порт");
      text_field("##trojan-server", &c.trojan.server, kWideField, kServerHint);
      ImGui::SameLine(0.0f, t.spacing_x);
      number_field("##trojan-port", &c.trojan.port, 1, 65535, kPortField);
      grid.row("Пароль");
      text_field("##trojan-password", &c.trojan.password, kWideField, nullptr, /*hidden=*/true);
      grid.row("Имя для TLS");
      // The optional name is edited through a temporary string that starts empty when no name is
      // set.
      std::string sni = c.trojan.sni.value_or("");
      if (text_field("##trojan-sni", &sni, kWideField, kSniHint)) {
        const std::string_view trimmed = text::trim(sni);
        // A blank or whitespace-only entry clears the name, and any other entry is stored trimmed.
        c.trojan.sni = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
      }
      break;
    }
    case OutboundKind::vless: {
      grid.row("Сервер");
      const float y = ImGui::GetCursorPosY();
      // Plain text is lowered by half of (row height minus font height) to line up with the label.
      ImGui::SetCursorPosY(y + (t.row_height - font(t.body_size)->FontSize) / 2.0f);
      // VLESS has no editable fields here. Its server is shown as a summary and comes only from an
      // applied link.
      if (const auto summary = vless_summary(c.vless))
        text(*summary, t.text, t.body_size);
      else
        text("не задан — вставьте ссылку выше", t.warning, t.body_size);
      // The helper row appears only while the snapshot reports an error.
      if (!s.helper_error.empty()) {
        grid.row("Помощник xray");
        text_wrapped(s.helper_error, t.error, t.small_size);
      }
      break;
    }
  }

  grid.row("Если узел недоступен");
  int on_down = static_cast<int>(c.on_proxy_down);
  // As with the outbound kind, only a changed selection is cast and stored.
  if (enum_combo("##on-down", &on_down, kOnDownLabels, kShortCombo))
    c.on_proxy_down = static_cast<OnProxyDown>(on_down);
  card.end();
}

// --- "Перехват" -----------------------------------------------------------------------

void interception_card(UiState& ui) {
  Config& c = ui.draft.config;
  SectionCard card("interception", "Перехват");
  Grid grid({"Действие по умолчанию", "Браузеры", "HTTP/3 (QUIC)", "UDP через туннель", "Порт перехвата"});
  grid.row("Действие по умолчанию");
  int action = static_cast<int>(c.default_action);
  if (enum_combo("##default-action", &action, kActionLabels, kShortCombo))
    c.default_action = static_cast<Action>(action);
  grid.row("Браузеры");
  labelled_check("##route-browsers", &c.route_browsers,
                 "маршрутизировать (снимите, если сайтами в браузере управляет прокси-расширение)");
  grid.row("HTTP/3 (QUIC)");
  labelled_check("##block-quic", &c.block_quic_for_proxied,
                 "отключать у браузеров, иначе часть сайтов уходит мимо правил");
  grid.row("UDP через туннель");
  labelled_check("##udp-through-tunnel", &c.udp_through_tunnel, "звонки, игры и другие программы, работающие по UDP");
  grid.row("Порт перехвата");
  // Listen ports are limited to 1024..65535.
  number_field("##listen-port", &c.listen_port, 1024, 65535, kPortField);
  card.end();
}

// --- "Запуск" and "Служебные списки" ------------------------------------------------------

// True when the user flipped the switch; `wanted` is its new position.
bool startup_card(const UiState& ui, bool& wanted) {
  SectionCard card("startup", "Запуск");
  // The switch starts from the stored state every frame. A flip only changes the local copy and is
  // reported to the caller.
  wanted = ui.autostart;
  // While the scheduler works on the last click, the switch waits for it.
  const bool busy = ui.autostart_slot->busy.load();
  ImGui::BeginDisabled(busy);
  // Because it sits between BeginDisabled and EndDisabled, the check box cannot be toggled while
  // busy is set.
  const bool changed = labelled_check("##autostart", &wanted, "запускать Quillmesh при входе в систему");
  ImGui::EndDisabled();
  card.end();
  return changed;
}

// Read-only: the lists are shown joined and cannot be edited on this page.
void lists_card(const UiState& ui) {
  const Theme& t = theme();
  SectionCard card("lists", "Служебные списки");
  text("Не перехватываются никогда", t.text_muted, t.small_size);
  text_wrapped(join_list(ui.draft.config.excluded_processes), t.text, t.body_size);
  space(t.section_heading_gap);
  text("Считаются браузерами", t.text_muted, t.small_size);
  text_wrapped(join_list(ui.draft.config.browser_processes), t.text, t.body_size);
  card.end();
}

}  // namespace

void settings_page(UiState& ui, const Snapshot& s) {
  const Theme& t = theme();
  static constexpr std::array<HeaderButton, 1> kButtons{{{"Сохранить и применить", ButtonKind::Primary}}};
  // This is true only when the header reports button index 0, the single button.
  const bool save = page_header(ui.page, kButtons) == 0u;

  // Starts from the stored state, so no change is reported unless the switch was flipped.
  bool autostart_wanted = ui.autostart;
  bool autostart_changed = false;
  ImGui::BeginChild("settings", ImVec2(0, body_height()));
  way_out_card(ui, s);
  space(t.section_gap);
  interception_card(ui);
  space(t.section_gap);
  autostart_changed = startup_card(ui, autostart_wanted);
  space(t.section_gap);
  lists_card(ui);
  ImGui::EndChild();

  // The autostart change is started after the child region is closed, with the wanted state and
  // the current system_autostart().
  if (autostart_changed) start_autostart_change(ui, autostart_wanted, system_autostart());
  // Saving runs after all cards have drawn, so it takes this frame's edits.
  if (save) save_and_apply(ui);
}

}  // namespace ui
