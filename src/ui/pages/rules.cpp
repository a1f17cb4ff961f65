// The rules page: one card per rule of the working copy, edited in place and
// put into force by "Сохранить и применить".

#include <imgui.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "ui/fonts.h"
#include "ui/pages.h"
#include "ui/rule_tester.h"
#include "ui/rules_edit.h"
#include "ui/save_apply.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace ui {

namespace {

constexpr std::array<const char*, 3> kActionLabels{"в туннель", "напрямую", "запретить"};
constexpr const char* kSitesHint = "||example.com — и поддомены, *.example.org, /регулярное/";
constexpr const char* kProgramsHint = "chrome.exe, полный\\путь\\к\\программе.exe";
constexpr const char* kTesterTitle = "Проверить правила";
constexpr const char* kTesterHint =
    "Введите программу, сайт или адрес и порт — здесь появится правило, которое их возьмёт.";

Rgb strip_colour(const Rule& rule) {
  const Theme& t = theme();
  if (!rule.enabled) return t.strip_disabled;
  switch (rule.action) {
    case Action::proxy:
      return t.action_proxy;
    case Action::direct:
      return t.action_direct;
    case Action::block:
      return t.action_block;
  }
  return t.action_direct;
}

// A muted label in a cell of fixed size, its text in the middle of the row.
void label_cell(const char* label, float cell_h, float row_h) {
  const Theme& t = theme();
  const ImVec2 at = ImGui::GetCursorPos();
  const float line_h = font(t.body_size)->FontSize;
  ImGui::SetCursorPos(ImVec2(at.x, at.y + (row_h - line_h) / 2.0f));
  text(label, t.text_muted, t.body_size);
  ImGui::SetCursorPos(at);
  ImGui::Dummy(ImVec2(t.rule_label_width, std::max(cell_h, row_h)));
}

// A row of a label and a text field reaching the card's right edge less the gap.
void text_row(const char* label, const char* id, std::string* value, const char* hint, float right) {
  const Theme& t = theme();
  label_cell(label, t.rule_label_height, t.row_height);
  ImGui::SameLine(0.0f, 0.0f);
  const float width = right - t.rule_field_right - ImGui::GetCursorScreenPos().x;
  text_field(id, value, std::max(width, t.rule_label_width), hint);
}

// A short red note under a field, level with the field, about entries the
// rule will not use; nothing when every entry is used.
void unused_note_row(const std::string& note) {
  if (note.empty()) return;
  const Theme& t = theme();
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + t.rule_label_width);
  text(note, t.error, t.small_size);
}

// A muted label and a field after it, from x on the row whose top is y;
// the x where the next pair may start. Placed by position, not SameLine:
// a label after a field would sit on the field's text line, lower.
float labelled_field(float x, float y, const char* label, const char* id, std::string* value, float width,
                     const char* hint) {
  const Theme& t = theme();
  const float line_h = font(t.body_size)->FontSize;
  ImGui::SetCursorScreenPos(ImVec2(x, y + (t.row_height - line_h) / 2.0f));
  text(label, t.text_muted, t.body_size);
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetItemRectMax().x + t.spacing_x, y));
  text_field(id, value, width, hint);
  return ImGui::GetItemRectMax().x + 2 * t.spacing_x;
}

// The tester: program, site and port in one row, then what the rules say.
void tester_card(RuleTester& tester, const RuleVerdict& verdict) {
  const Theme& t = theme();
  Card card("tester");
  card.wrap_inside();
  text(kTesterTitle, t.text, t.body_size, true);
  space(t.rule_row_gap);
  const ImVec2 row = ImGui::GetCursorScreenPos();
  float x = labelled_field(row.x, row.y, "Программа", "##probe_program", &tester.probe.program,
                           t.tester_program_width, "chrome.exe");
  x = labelled_field(x, row.y, "Сайт или адрес", "##probe_site", &tester.probe.site, t.tester_site_width,
                     "example.com");
  labelled_field(x, row.y, "Порт", "##probe_port", &tester.probe.port, t.tester_port_width, "443");
  ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + t.row_height));
  ImGui::Dummy(ImVec2(0, 0));
  space(t.rule_row_gap + t.spacing_y);
  if (!verdict.error.empty()) {
    text(verdict.error, t.error, t.small_size);
  } else if (verdict.headline.empty()) {
    text_wrapped(kTesterHint, t.text_muted, t.small_size);
  } else {
    text_wrapped(verdict.headline, t.text, t.body_size);
    if (!verdict.route.empty()) text_wrapped("сейчас: " + verdict.route, t.text, t.body_size);
    if (!verdict.note.empty()) text_wrapped(verdict.note, t.text_muted, t.small_size);
  }
  card.end(std::nullopt);
}

// One card; true when its "Удалить" was clicked.
bool rule_card(RulesDraft& draft, std::size_t index, bool highlighted) {
  const Theme& t = theme();
  Rule& rule = draft.config.rules[index];
  bool remove = false;
  ImGui::PushID(static_cast<int>(index));
  Card card("rule");

  // First row: position, enabled, name, action, and "Удалить" at the far right.
  const ImVec2 row = ImGui::GetCursorScreenPos();
  const auto next_at = [&](float x) { ImGui::SetCursorScreenPos(ImVec2(x, row.y)); };
  const auto after_last = [&] { return ImGui::GetItemRectMax().x + t.spacing_x; };
  const float small_h = font(t.small_size)->FontSize;
  ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + (t.row_height - small_h) / 2.0f));
  text(std::to_string(index + 1), t.text_muted, t.small_size);
  next_at(after_last());
  check_box("enabled", &rule.enabled, "Правило включено");
  next_at(after_last());
  text_field("##name", &rule.name, t.rule_name_width);
  next_at(after_last());
  int action = static_cast<int>(rule.action);
  const std::string combo_id = "##action" + std::to_string(index);
  if (combo(combo_id.c_str(), &action, kActionLabels, t.rule_combo_width))
    rule.action = static_cast<Action>(action);
  const ImVec2 delete_size = button_size("Удалить", ButtonKind::Danger);
  next_at(std::max(after_last(), card.inner_right() - delete_size.x));
  if (button("Удалить", ButtonKind::Danger, "delete")) remove = true;

  space(t.rule_row_gap);
  text_row("Сайты", "##sites", &draft.sites[index], kSitesHint, card.inner_right());
  unused_note_row(unused_note(unused_sites(draft.sites[index]), split_list(draft.sites[index]).size()));
  text_row("Программы", "##programs", &draft.programs[index], kProgramsHint, card.inner_right());
  if (!rule.match.ip.empty()) {
    label_cell("Подсети", t.rule_networks_height, t.rule_networks_height);
    ImGui::SameLine(0.0f, 0.0f);
    const std::string networks = join_list(rule.match.ip);
    text(networks, t.text_muted, t.body_size);
    unused_note_row(unused_note(unused_networks(rule.match.ip), rule.match.ip.size()));
  }
  card.end(strip_colour(rule), highlighted);
  ImGui::PopID();
  return remove;
}

}  // namespace

void rules_page(UiState& ui, const Snapshot& snapshot) {
  const Theme& t = theme();
  static constexpr std::array<HeaderButton, 3> kButtons{{
      {"Сохранить и применить", ButtonKind::Primary},
      {"Добавить правило", ButtonKind::Ordinary},
      {kTesterTitle, ButtonKind::Ordinary},
  }};
  const std::optional<std::size_t> clicked = page_header(ui.page, kButtons);
  RulesDraft& draft = ui.draft;
  // The texts follow the rules one to one, even if something left them short.
  draft.sites.resize(draft.config.rules.size());
  draft.programs.resize(draft.config.rules.size());

  RuleTester& tester = ui.rule_tester;
  std::optional<std::size_t> named;
  if (tester.open) {
    const RuleVerdict& verdict = tester.verdict(draft, snapshot.outbound_alive);
    tester_card(tester, verdict);
    named = verdict.rule;
    space(t.card_gap);
  }

  std::optional<std::size_t> remove;
  ImGui::BeginChild("rules", ImVec2(0, body_height()));
  for (std::size_t i = 0; i < draft.config.rules.size(); ++i) {
    if (i != 0) space(t.card_gap);
    if (rule_card(draft, i, named == i)) remove = i;
  }
  ImGui::EndChild();

  if (clicked == 0u) save_and_apply(ui);
  if (clicked == 1u) add_blank_rule(draft);
  if (clicked == 2u) tester.open = !tester.open;
  if (remove) delete_rule(draft, *remove);
}

}  // namespace ui
