// The two activity pages: connections (counters and the journal) and
// suggestions (destinations that got no answer directly).

#include <imgui.h>

#include <array>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <vector>

#include "ipv4.h"
#include "state.h"
#include "ui/fonts.h"
#include "ui/format.h"
#include "ui/pages.h"
#include "ui/rules_edit.h"
#include "ui/save_apply.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace ui {

namespace {

// Only this many journal records are drawn, whatever the journal holds.
constexpr std::size_t kJournalRows = 300;

struct OutcomeLook {
  const char* card;
  const char* chip;
  Rgb colour;
};

const OutcomeLook& look(Outcome outcome) {
  const Theme& t = theme();
  static const std::array<OutcomeLook, kOutcomeCount> kLooks{{
      {"В туннель", "туннель", t.outcome_proxy},
      {"Напрямую", "напрямую", t.outcome_direct},
      {"Запрещено", "запрещено", t.outcome_blocked},
      {"Не удалось", "ошибка", t.outcome_failed},
  }};
  const auto i = static_cast<std::size_t>(outcome);
  return kLooks[i < kOutcomeCount ? i : kOutcomeCount - 1];
}

void counter_cards(const Snapshot& s) {
  const Theme& t = theme();
  const float width = (ImGui::GetContentRegionAvail().x - 3 * t.spacing_x) / 4.0f;
  for (std::size_t i = 0; i < kOutcomeCount; ++i) {
    const OutcomeLook& l = look(static_cast<Outcome>(i));
    if (i != 0) ImGui::SameLine(0.0f, t.spacing_x);
    Card card(l.card, width);
    text(l.card, t.text_muted, t.small_size);
    text(std::to_string(s.counts[i]), t.text, t.counter_size, true);
    card.end(l.colour);
  }
}

// Moves the cursor down so that an item `item_h` high sits in the middle of the row.
void centre_in_row(float row_h, float item_h) {
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (row_h - item_h) / 2.0f));
}

// Draws the grid; the host of a clicked "+" comes back.
std::optional<std::string> journal_grid(const std::vector<JournalRecord>& records,
                                        std::chrono::system_clock::time_point now) {
  const Theme& t = theme();
  std::optional<std::string> offer_clicked;
  const ImGuiTableFlags flags = ImGuiTableFlags_ScrollY | ImGuiTableFlags_NoPadOuterX;
  if (!ImGui::BeginTable("journal", 7, flags, ImVec2(0, body_height()))) return std::nullopt;
  ImGui::TableSetupScrollFreeze(0, 1);
  ImGui::TableSetupColumn("when", ImGuiTableColumnFlags_WidthFixed, t.when_width);
  ImGui::TableSetupColumn("program", ImGuiTableColumnFlags_WidthFixed, t.program_width);
  ImGui::TableSetupColumn("route", ImGuiTableColumnFlags_WidthFixed, t.route_width);
  ImGui::TableSetupColumn("destination", ImGuiTableColumnFlags_WidthStretch, t.destination_share);
  ImGui::TableSetupColumn("rule", ImGuiTableColumnFlags_WidthStretch, t.rule_share);
  ImGui::TableSetupColumn("volume", ImGuiTableColumnFlags_WidthFixed, t.volume_width);
  ImGui::TableSetupColumn("add", ImGuiTableColumnFlags_WidthFixed, t.plus_width);

  static constexpr std::array<const char*, 6> kHeadings{"КОГДА", "ПРОГРАММА", "МАРШРУТ",
                                                        "НАЗНАЧЕНИЕ", "ПРАВИЛО", "ОБЪЁМ"};
  ImGui::TableNextRow(ImGuiTableRowFlags_None);
  for (const char* heading : kHeadings) {
    ImGui::TableNextColumn();
    text(heading, t.text_muted, t.tiny_size, true);
  }

  // Every row as high as one with the "+" button, so rows keep one pitch.
  const float row_h = t.plus_height;
  const float cell_pad = ImGui::GetStyle().CellPadding.y;
  const float line_h = font(t.body_size)->FontSize;
  const float chip_h = font(t.chip_size, true)->FontSize + 2 * t.chip_pad_y;
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(records.size()), row_h + 2 * cell_pad);
  while (clipper.Step()) {
    for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
      const JournalRecord& r = records[static_cast<std::size_t>(row)];
      ImGui::PushID(row);
      ImGui::TableNextRow(ImGuiTableRowFlags_None, row_h + 2 * cell_pad);
      const auto cell_text = [&](std::string_view s, Rgb colour) {
        ImGui::TableNextColumn();
        centre_in_row(row_h, line_h);
        text(s, colour, t.body_size);
        // A text cut by its column shows in full under the pointer.
        if (ImGui::IsItemHovered() && ImGui::GetItemRectSize().x > ImGui::GetColumnWidth())
          ImGui::SetTooltip("%.*s", static_cast<int>(s.size()), s.data());
      };
      cell_text(format_age(r.time, now), t.text_muted);
      cell_text(r.process, t.text);
      ImGui::TableNextColumn();
      centre_in_row(row_h, chip_h);
      chip(look(r.outcome).chip, look(r.outcome).colour);
      cell_text(r.destination, t.text);
      if (r.udp) {
        // A UDP flow: one record for the whole flow, marked beside its destination.
        ImGui::SameLine();
        // On the destination's baseline.
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + font(t.body_size)->Ascent - font(t.small_size, true)->Ascent);
        text("UDP", t.text_muted, t.small_size, true);
      }
      cell_text(r.error ? *r.error : r.rule, t.text_muted);
      cell_text(format_bytes(r.bytes_sent + r.bytes_received), t.text_muted);
      ImGui::TableNextColumn();
      if (auto host = tunnel_offer(r)) {
        if (button("+", ButtonKind::Plus)) offer_clicked = *host;
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("Отправлять этот сайт в туннель: добавить правило");
      }
      ImGui::PopID();
    }
  }
  ImGui::EndTable();
  return offer_clicked;
}

// What a suggestion row offers: the pattern, and the text add to tunnel takes.
struct Offer {
  std::string pattern;
  std::string subject;
};

Offer offer_of(const Candidate& c) {
  if (c.host) return {"||" + base_name(*c.host), *c.host};
  const std::string dotted = ipv4::dotted_network(c.address);
  return {dotted + "/32", dotted};
}

}  // namespace

void connections_page(UiState& ui, const Snapshot& s) {
  const Theme& t = theme();
  static constexpr std::array<HeaderButton, 1> kButtons{{{"Очистить журнал", ButtonKind::Ordinary}}};
  const bool clear = page_header(ui.page, kButtons) == 0u;
  counter_cards(s);
  space(t.after_counters);

  std::optional<std::string> add_host;
  const std::vector<JournalRecord> records = ui.state->journal.newest(kJournalRows);
  if (records.empty())
    empty_notice("Пока ничего не проходило", "Соединения появятся здесь, как только программы выйдут в сеть.");
  else
    add_host = journal_grid(records, s.now);

  if (clear) ui.state->journal.clear();
  if (add_host) add_to_tunnel(ui, *add_host);
}

void suggestions_page(UiState& ui, const Snapshot&) {
  const Theme& t = theme();
  page_header(ui.page, {});
  const std::vector<Candidate> list = ui.state->suggestions.candidates();
  if (list.empty()) {
    empty_notice("Неудачных соединений не замечено",
                 "Если сайт или программа не откроется напрямую, подсказка появится здесь.");
    return;
  }

  std::optional<std::size_t> take, dismiss;
  ImGui::BeginChild("suggestions", ImVec2(0, body_height()));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Candidate& c = list[i];
    const Offer offer = offer_of(c);
    ImGui::PushID(static_cast<int>(i));
    if (i != 0) {
      space(t.suggestion_gap);
      const ImVec2 at = ImGui::GetCursorScreenPos();
      draw->AddLine(at, ImVec2(at.x + ImGui::GetContentRegionAvail().x, at.y), packed(t.frame_border),
                    t.frame_border_width);
      ImGui::Dummy(ImVec2(0, t.frame_border_width));
      space(t.suggestion_gap);
    }
    const ImVec2 top = ImGui::GetCursorPos();
    const float right = top.x + ImGui::GetContentRegionAvail().x;
    ImGui::BeginGroup();
    const std::string where = c.host ? *c.host : ipv4::dotted_network(c.address);
    text(fmt::format("{}:{}", where, c.port), t.text, t.body_size, true);
    text(fmt::format("{}  ·  попыток: {}", c.process, c.attempts), t.text_muted, t.small_size);
    ImGui::EndGroup();
    const float text_h = ImGui::GetItemRectSize().y;

    const std::string add_label = fmt::format("Добавить {}", offer.pattern);
    const ImVec2 hide_size = button_size("Скрыть", ButtonKind::Ordinary);
    const ImVec2 add_size = button_size(add_label, ButtonKind::Primary);
    const float row_h = std::max(text_h, hide_size.y);
    ImGui::SetCursorPos(ImVec2(right - hide_size.x, top.y + (row_h - hide_size.y) / 2.0f));
    if (button("Скрыть", ButtonKind::Ordinary)) dismiss = i;
    ImGui::SetCursorPos(ImVec2(right - hide_size.x - t.spacing_x - add_size.x, top.y + (row_h - add_size.y) / 2.0f));
    if (button(add_label, ButtonKind::Primary)) take = i;
    ImGui::SetCursorPos(ImVec2(top.x, top.y + row_h));
    ImGui::Dummy(ImVec2(0, 0));
    ImGui::PopID();
  }
  ImGui::EndChild();

  if (take) {
    const Candidate& c = list[*take];
    ui.state->suggestions.take(c.address, c.port);
    add_to_tunnel(ui, offer_of(c).subject);
  } else if (dismiss) {
    const Candidate& c = list[*dismiss];
    ui.state->suggestions.dismiss(c.address, c.port);
  }
}

}  // namespace ui
