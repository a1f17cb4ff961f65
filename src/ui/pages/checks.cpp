// The system check page: one card per check with its status, advice and the
// button that opens the matching system settings.

#include <imgui.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "checks.h"
#include "platform/desktop.h"
#include "ui/fonts.h"
#include "ui/pages.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace ui {

namespace {

// How a status is drawn: the word in its chip, its colour, and the opacity of the circle behind
// the icon.
struct StatusLook {
  const char* word;
  Rgb colour;
  float circle_alpha;
};

// kOk and kNeedsFixing each have their own look. Every other value is drawn as not checked, with
// its own circle opacity.
StatusLook look_of(std::uint8_t status) {
  const Theme& t = theme();
  switch (status) {
    case checks::kOk:
      return {"в порядке", t.status_ok, t.status_circle_alpha};
    case checks::kNeedsFixing:
      return {"нужно поправить", t.status_fix, t.status_circle_alpha};
    default:
      return {"не проверено", t.status_unchecked, t.status_circle_alpha_unchecked};
  }
}

// The 30 x 30 cell: a tinted circle with the status icon on it.
void status_icon(std::uint8_t status, const StatusLook& look) {
  const Theme& t = theme();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // The Dummy reserves the cell in the layout before the draw list paints into it, so the next
  // item on the line starts after the cell.
  ImGui::Dummy(ImVec2(t.status_cell, t.status_cell));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 centre(pos.x + t.status_cell / 2.0f, pos.y + t.status_cell / 2.0f);
  draw->AddCircleFilled(centre, t.status_circle, packed(look.colour, look.circle_alpha));
  if (status == checks::kOk) {
    // The tick's three points are fixed offsets from the circle's centre, so it stays on the
    // circle wherever the cell is placed.
    const ImVec2 tick[3] = {ImVec2(centre.x - 5.5f, centre.y + 0.5f), ImVec2(centre.x - 1.5f, centre.y + 4.5f),
                            ImVec2(centre.x + 6.0f, centre.y - 4.5f)};
    draw->AddPolyline(tick, 3, packed(look.colour), 0, t.status_tick_stroke);
    return;
  }
  // A status that is neither OK nor in need of fixing gets "?" in its own size. The mark is
  // centred on the circle using its measured size.
  const bool fix = status == checks::kNeedsFixing;
  const char* mark = fix ? "!" : "?";
  const float size = fix ? t.status_mark_size : t.status_question_size;
  ImFont* f = font(size, true);
  const ImVec2 ts = text_size(mark, size, true);
  draw->AddText(f, f->FontSize, ImVec2(centre.x - ts.x / 2.0f, centre.y - ts.y / 2.0f), packed(look.colour), mark);
}

// One card; true when its "Открыть настройки" was clicked.
bool result_card(const CheckResult& r, std::size_t index) {
  const Theme& t = theme();
  const StatusLook look = look_of(r.status);
  // The index is used as the ID because every card's button carries the same label.
  ImGui::PushID(static_cast<int>(index));
  Card card("check");
  card.wrap_inside();
  status_icon(r.status, look);
  ImGui::SameLine(0.0f, t.spacing_x * 1.5f);
  ImGui::BeginGroup();
  const ImVec2 title_at = ImGui::GetCursorScreenPos();
  text(r.title, t.text, t.check_title_size, true);
  const float title_h = ImGui::GetItemRectSize().y;
  const ImVec2 chip_at(ImGui::GetItemRectMax().x + t.spacing_x, title_at.y);
  // The chip sits right of the title with its text centred against the title's height. chip_pad_y
  // is subtracted because the chip adds that padding above its text.
  ImGui::SetCursorScreenPos(ImVec2(chip_at.x, chip_at.y + (title_h - text_size(look.word, t.chip_size, true).y) / 2.0f -
                                                  t.chip_pad_y));
  chip(look.word, look.colour);
  // The detail starts under whichever of the two is lower.
  ImGui::SetCursorScreenPos(ImVec2(title_at.x, std::max(title_at.y + title_h, ImGui::GetItemRectMax().y)));
  ImGui::Dummy(ImVec2(0, 0));
  text_wrapped(r.detail, t.text, t.body_size);
  // advice is a C string; an empty one draws no line.
  if (*r.advice != '\0') text_wrapped(r.advice, t.text_muted, t.check_advice_size);
  bool open = false;
  // The button appears only for a check that needs fixing and has a settings action to open.
  if (r.status == checks::kNeedsFixing && r.action != checks::kNoAction) {
    space(t.check_button_gap);
    open = button("Открыть настройки", ButtonKind::Primary);
  }
  ImGui::EndGroup();
  card.end(look.colour);
  ImGui::PopID();
  return open;
}


}  // namespace

void checks_page(UiState& ui, const Snapshot&) {
  const Theme& t = theme();
  // The running flag is loaded once per frame, so the choice between spinner and button holds for
  // the whole frame.
  const bool running = ui.checks->running.load();
  bool again = false;
  if (running) {
    // The spinner stands where the button would.
    const ImVec2 origin = ImGui::GetCursorPos();
    const float right = origin.x + ImGui::GetContentRegionAvail().x;
    page_header(ui.page, {});
    const ImVec2 after = ImGui::GetCursorPos();
    const float title_h = font(t.title_size, true)->FontSize;
    // The spinner is 2 × radius high and is centred vertically against the title font's height.
    ImGui::SetCursorPos(ImVec2(right - 2 * t.spinner_radius, origin.y + (title_h - 2 * t.spinner_radius) / 2.0f));
    spinner(t.spinner_radius);
    // The cursor goes back under the header, so the spinner takes no layout space of its own.
    ImGui::SetCursorPos(after);
  } else {
    static constexpr std::array<HeaderButton, 1> kButtons{{{"Проверить снова", ButtonKind::Ordinary}}};
    again = page_header(ui.page, kButtons) == 0u;
  }

  std::optional<std::uint8_t> open_action;
  const auto results = check_results(ui);
  // Until results exist, a waiting line is shown in place of the cards.
  if (!results) {
    waiting_line("Проверяю настройки…");
  } else {
    ImGui::BeginChild("checks", ImVec2(0, body_height()));
    for (std::size_t i = 0; i < results->size(); ++i) {
      if (i != 0) space(t.card_gap);
      if (result_card((*results)[i], i)) open_action = (*results)[i].action;
    }
    space(t.card_gap);
    text_wrapped("Поправили настройку — нажмите «Проверить снова». Перезапускать Quillmesh не нужно.",
                 t.text_muted, t.small_size);
    ImGui::EndChild();
  }

  // Both actions run after drawing. open_action holds the action of the clicked card, cast to the
  // platform's settings page type.
  if (again) start_system_check(ui);
  if (open_action) platform::open_settings(static_cast<platform::SettingsPage>(*open_action));
}

}  // namespace ui
