#pragma once
// The program with its tray icon alone, for when the window cannot be made:
// without OpenGL 3 (a virtual machine without 3D, the basic display driver, a
// Remote Desktop session) the window fails, yet interception must go on. A
// notice at the icon says why; the menu works as it does beside the window,
// and "Показать окно" (or a double click) tries the window again.

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "platform/tray.h"
#include "result.h"
#include "ui/pictures.h"

class SharedState;

namespace ui {

class Window;

inline constexpr const char* kShowItem = "Показать окно";
inline constexpr const char* kPauseItem = "Приостановить перехват";
inline constexpr const char* kQuitItem = "Выход";
inline constexpr const char* kNoWindowTitle = "Окно Quillmesh не открылось";

// The program's tray icon: "Quillmesh", the 64 x 64 picture and the three
// items (show, pause, quit) in that order.
Result<std::unique_ptr<platform::Tray>> program_tray(const Pixels& icon_64);

// "Перехват работает, управление — в меню значка. Причина: {reason}".
std::string no_window_notice(const std::string& reason);

struct TrayOnlyCalls {
  std::function<Result<std::unique_ptr<platform::Tray>>()> create_tray;
  // The window, tried again on "Показать окно"; its failure's text.
  std::function<Result<std::unique_ptr<Window>>()> open_window;
};

// The calls of this machine: the program's tray, and the window as
// `open_window` makes it.
TrayOnlyCalls system_tray_only(std::function<Result<std::unique_ptr<Window>>()> open_window);

class TrayOnly {
 public:
  struct Stay {};
  struct Quit {};
  using Next = std::variant<Stay, Quit, std::unique_ptr<Window>>;

  // Logs "{reason} — перехват продолжается, управление в меню значка в трее".
  TrayOnly(std::shared_ptr<SharedState> state, std::string reason, TrayOnlyCalls calls);
  ~TrayOnly();
  TrayOnly(const TrayOnly&) = delete;
  TrayOnly& operator=(const TrayOnly&) = delete;

  // One pass without waiting: makes the tray while there is none (then shows
  // the notice), then handles its events in order. "Выход" gives Quit; a
  // window that opened is handed over (this tray must then be let go before
  // the window makes its own); anything else Stay. A window that fails again
  // is logged and noticed again.
  Next step();

  bool has_tray() const { return tray_ != nullptr; }

 private:
  std::shared_ptr<SharedState> state_;
  std::string reason_;
  TrayOnlyCalls calls_;
  std::unique_ptr<platform::Tray> tray_;
};

}  // namespace ui
