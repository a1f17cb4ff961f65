#pragma once
// The program's one window and its tray icon: created over the shared state,
// redrawn at every input and at least every 500 ms, hidden (not closed) by
// its close button, ended by the tray's "Выход".

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "result.h"
#include "ui/pictures.h"
#include "ui/ui_state.h"

class SharedState;

namespace ui {

struct WindowOptions {
  bool start_hidden = false;          // the --tray start: only the tray icon shows
  std::optional<std::string> tab;     // the page shown first
  std::filesystem::path config_file;  // where save and apply writes
  CheckRunner run_checks;             // the system check; empty: this machine's
  std::optional<updates::Settings> update_settings;  // empty: the build's
};

class Window {
 public:
  // Creates the window (visible unless start_hidden) and its record;
  // "не удалось открыть окно: {}" with the toolkit's reason.
  static Result<std::unique_ptr<Window>> open(std::shared_ptr<SharedState> state, WindowOptions options);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // One pass of the event loop: waits for input (at most 500 ms) when asked,
  // then runs the frame. False once the program is to quit.
  bool step(bool wait = true);

  // One pass without waiting, and the pixels it drew (empty while hidden).
  Pixels capture();

  UiState& ui() { return *ui_; }
  bool visible() const;

  // What a click on the window's own close button does.
  void press_close();

 private:
  struct Impl;
  explicit Window(std::unique_ptr<Impl> impl, std::unique_ptr<UiState> ui);
  bool run_frame(bool wait, Pixels* capture);

  std::unique_ptr<Impl> impl_;
  std::unique_ptr<UiState> ui_;
};

// What open_window does when the window cannot be made.
enum class WithoutWindow {
  Fail,      // its error is the result (the preview: the window is all it is for)
  TrayOnly,  // interception goes on with the tray alone (TrayOnly), the reason logged
};

// Opens the window and runs its event loop until the user chooses "Выход".
Result<void> open_window(std::shared_ptr<SharedState> state, bool start_hidden, std::optional<std::string> tab,
                         WithoutWindow without = WithoutWindow::Fail);

}  // namespace ui
