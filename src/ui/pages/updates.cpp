// The updates page: the installed version and, by the update state, the one
// step the user can take next.

#include <imgui.h>

#include <variant>

#include <fmt/format.h>

#include "ui/fonts.h"
#include "ui/pages.h"
#include "ui/theme.h"
#include "ui/widgets.h"
#include "version.h"

namespace ui {

namespace {

// The click collected while the card is drawn. It is acted on only after the card is closed.
enum class Click { None, Check, Update, Later, Skip, Cancel };

// Merges the lambdas below into one visitor with an overloaded call operator per update state.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// The deduction guide lets Overloaded{...} take its base types from the lambdas.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

Click check_button() { return button("Проверить обновления") ? Click::Check : Click::None; }

// If several buttons report a click in one frame, the last one checked wins.
Click offer_view(const updates::Offer& offer) {
  const Theme& t = theme();
  text(fmt::format("Доступна версия {}", offer.version), t.text, t.body_size, true);
  if (!offer.changes.empty()) text_wrapped(fmt::format("Что нового: {}", offer.changes), t.text, t.body_size);
  text_wrapped("Программа закроется на несколько секунд, обновится и запустится снова. Правила сохранятся.",
               t.text_muted, t.body_size);
  space(t.updates_button_gap);
  Click click = Click::None;
  if (button("Обновить", ButtonKind::Primary)) click = Click::Update;
  ImGui::SameLine(0.0f, t.spacing_x);
  if (button("Позже")) click = Click::Later;
  ImGui::SameLine(0.0f, t.spacing_x);
  if (button("Пропустить эту версию")) click = Click::Skip;
  return click;
}

Click downloading_view(const updates::Offer& offer, const updates::Progress& progress, float width) {
  const Theme& t = theme();
  text_wrapped(fmt::format("Скачиваю версию {}…", offer.version), t.text, t.body_size);
  space(t.updates_button_gap);
  const std::uint64_t expected = progress.expected.load();
  const std::uint64_t received = progress.received.load();
  // If expected is 0 the bar shows 0 instead of dividing by zero. Receiving 5,000,000 of
  // 20,000,000 bytes gives 0.25, computed in double before the cast to float.
  progress_bar(expected == 0 ? 0.0f : static_cast<float>(static_cast<double>(received) / static_cast<double>(expected)),
               width);
  // Keeps frames coming so the bar advances without user input.
  request_quick_frames();
  space(t.updates_button_gap);
  return button("Отменить") ? Click::Cancel : Click::None;
}

}  // namespace

void updates_page(UiState& ui, const Snapshot&) {
  const Theme& t = theme();
  page_header(ui.page, {});
  // The state is read once, so the whole card is drawn from one consistent state.
  const updates::UpdateState state = update_state(ui);
  Click click = Click::None;
  {
    SectionCard card("updates", "Обновления");
    space(t.updates_line_gap);
    text_wrapped(fmt::format("Установлена версия {}.", kVersion), t.text, t.body_size);
    space(t.updates_line_gap);
    // Each state draws its own part of the card and returns the click it collected; the states
    // without buttons return Click::None.
    click = std::visit(
        Overloaded{
            [](const updates::Idle&) { return check_button(); },
            [](const updates::Checking&) {
              waiting_line("Проверяю…");
              return Click::None;
            },
            [&](const updates::UpToDate&) {
              text_wrapped("У вас последняя версия.", t.success, t.body_size);
              return check_button();
            },
            [&](const updates::UpdateFailed& failed) {
              text_wrapped(failed.message, t.error, t.body_size);
              return check_button();
            },
            [](const updates::Available& available) { return offer_view(available.offer); },
            [&](const updates::Downloading& downloading) {
              // The progress bar spans the card's inner width.
              return downloading_view(downloading.offer, ui.updates->progress, card.inner_width());
            },
            [&](const updates::Downloaded&) {
              text_wrapped("Устанавливаю обновление…", t.text, t.body_size);
              return Click::None;
            },
        },
        state);
    card.end();
  }
  // The matching action runs only after the card has been closed.
  switch (click) {
    case Click::Check: start_update_check(ui, true); break;
    case Click::Update: start_update_download(ui); break;
    case Click::Later: postpone_update(ui); break;
    case Click::Skip: skip_update(ui); break;
    case Click::Cancel: cancel_update(ui); break;
    case Click::None: break;
  }
}

}  // namespace ui
