/*
 * Keeps the program running with only its tray icon when the window could not be opened.
 * system_tray_only pairs a tray maker with a window opener in TrayOnlyCalls, which TrayOnly
 * stores. Its owner calls step repeatedly. Each pass creates the tray if it is still missing,
 * drains the menu and icon events, and then stays, quits or hands back a newly opened window.
 */
#include "ui/tray_only.h"

#include <fmt/format.h>

#include "log.h"
#include "state.h"
#include "ui/window.h"
#include "version.h"

namespace ui {

Result<std::unique_ptr<platform::Tray>> program_tray(const Pixels& icon_64) {
  const platform::TrayPicture picture{icon_64.width, icon_64.height, icon_64.rgba, icon_64_png()};
  auto tray = platform::create_tray(kProductName, picture, {kShowItem, kPauseItem, kQuitItem});
  if (!tray) return fail(tray.error());
  // step reads item_ids()[0], [1] and [2] as show, pause and quit, so a tray with any other item
  // count is refused here.
  if ((*tray)->item_ids().size() != 3) return fail("меню значка не создано");
  return tray;
}

std::string no_window_notice(const std::string& reason) {
  return fmt::format("Перехват работает, управление — в меню значка. Причина: {}", reason);
}

TrayOnlyCalls system_tray_only(std::function<Result<std::unique_ptr<Window>>()> open_window) {
  TrayOnlyCalls calls;
  calls.create_tray = []() -> Result<std::unique_ptr<platform::Tray>> {
    // The icon is decoded again on every attempt, so a failed create_tray can simply be called
    // again on the next pass.
    const auto icon = decode_png(icon_64_png());
    if (!icon) return fail("значок не читается");
    return program_tray(*icon);
  };
  calls.open_window = std::move(open_window);
  return calls;
}

namespace {

void log_reason(const std::string& reason) {
  log_line(fmt::format("{} — перехват продолжается, управление в меню значка в трее", reason));
}

}  // namespace

TrayOnly::TrayOnly(std::shared_ptr<SharedState> state, std::string reason, TrayOnlyCalls calls)
    : state_(std::move(state)), reason_(std::move(reason)), calls_(std::move(calls)) {
  log_reason(reason_);
}

TrayOnly::~TrayOnly() = default;

TrayOnly::Next TrayOnly::step() {
  if (!tray_) {
    auto tray = calls_.create_tray();
    if (!tray) return Stay{};  // no taskbar yet: tried again on the next pass
    tray_ = std::move(*tray);
    tray_->notify(kNoWindowTitle, no_window_notice(reason_));
  }
  const auto& ids = tray_->item_ids();
  bool show = false;
  // All queued menu events are read before acting. Quit returns at once, leaving later events
  // unread, while several show clicks collapse into one window attempt.
  while (const auto id = tray_->next_menu_event()) {
    if (*id == ids[0]) {
      show = true;
    } else if (*id == ids[1]) {
      state_->flip_interception();
    } else if (*id == ids[2]) {
      return Quit{};
    }
  }
  while (const auto event = tray_->next_icon_event())
    if (*event == platform::TrayIconEvent::DoubleClick) show = true;
  if (!show) return Stay{};
  auto window = calls_.open_window();
  if (window) return std::move(*window);
  reason_ = window.error();
  log_reason(reason_);
  tray_->notify(kNoWindowTitle, no_window_notice(reason_));
  return Stay{};
}

}  // namespace ui
