#pragma once
// The window's own record: which page is shown, the status message, the tray,
// the working copy of the configuration, and the guarded slots background
// threads fill. Owned by the window's event loop and touched on its thread
// only, except the guarded slots.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checks.h"
#include "platform/tray.h"
#include "ui/rules_edit.h"
#include "updates.h"

class SharedState;

namespace ui {

enum class Page : std::uint8_t {
  Connections = 0,
  Suggestions = 1,
  Rules = 2,
  Settings = 3,
  Checks = 4,
  Help = 5,
  Updates = 6,
};
inline constexpr std::size_t kPageCount = 7;

// Navigation label (also the page title) and the description under it
// (empty for a page without one).
struct PageText {
  const char* title;
  const char* description;
};
const PageText& page_text(Page page);

// The page a `--tab` value opens: "suggestions", "rules", "settings",
// "checks", "help" compared byte for byte; anything else, or none,
// `Connections`.
Page page_from_tab(const std::optional<std::string>& tab);

// A picture uploaded to the graphics card.
struct Picture {
  std::uintptr_t texture = 0;
  int width = 0;
  int height = 0;
};

struct TrayItems {
  std::uint32_t show = 0;
  std::uint32_t pause = 0;
  std::uint32_t quit = 0;
};

// The system check's slot: the results of the last finished run (none until
// one has finished) and whether a run is going on. The check thread holds it
// by reference count, so closing the window never pulls it away.
struct CheckSlot {
  std::mutex mutex;
  std::optional<std::vector<CheckResult>> results;
  std::atomic<bool> running{false};
};

// Runs the four system checks; blocks.
using CheckRunner = std::function<std::vector<CheckResult>()>;

// The self-update's slot: its state and the download's progress, shared with
// the check and download threads (which hold it by reference count).
struct UpdateSlot {
  std::mutex mutex;
  updates::UpdateState state = updates::Idle{};
  updates::Progress progress;
};

// What one autostart call gave: whether the task exists now and, after a
// change, the status message.
struct AutostartOutcome {
  bool enabled = false;
  std::optional<std::string> status;
};

// The autostart slot: schtasks takes its time, so it runs on a thread of its
// own and leaves its outcome here for the next frame to show. The thread
// holds the slot by reference count.
struct AutostartSlot {
  std::mutex mutex;
  std::optional<AutostartOutcome> outcome;  // not shown yet
  std::atomic<bool> busy{false};
};

// What the last "Применить ссылку" gave.
struct LinkMessage {
  bool ok = false;
  std::string text;
};

struct UiState {
  std::shared_ptr<SharedState> state;
  Page page = Page::Connections;
  std::string status;  // empty shows "Готово"
  bool quit_requested = false;

  std::unique_ptr<platform::Tray> tray;
  TrayItems tray_items;
  std::optional<Picture> logo;

  // Working copy of the configuration (rules and settings pages).
  RulesDraft draft;
  std::filesystem::path config_file;  // where save and apply writes

  // System check: the slot the check thread fills, and what it runs.
  std::shared_ptr<CheckSlot> checks = std::make_shared<CheckSlot>();
  CheckRunner run_checks;

  // Settings page: the link field, the last link's message, and whether the
  // autostart task exists (read at start and after each change, off this
  // thread, through the slot).
  std::string link_text;
  std::optional<LinkMessage> link_message;
  bool autostart = false;
  std::shared_ptr<AutostartSlot> autostart_slot = std::make_shared<AutostartSlot>();

  // Self-update: the slot its threads fill, and where they ask and whom
  // they trust (the build's settings; tests give their own).
  std::shared_ptr<UpdateSlot> updates = std::make_shared<UpdateSlot>();
  updates::Settings update_settings;
};

// The record for a window over `state`: the working copy taken from the
// running configuration, the page from the tab name.
std::unique_ptr<UiState> make_ui_state(std::shared_ptr<SharedState> state,
                                       const std::optional<std::string>& tab,
                                       std::filesystem::path config_file);

// How many results of the last finished check need fixing (0 before one).
std::size_t issue_count(UiState& ui);

// A copy of the last finished check's results, if one has finished.
std::optional<std::vector<CheckResult>> check_results(UiState& ui);

// Starts the check thread unless a check is running (then false). The thread
// runs `run_checks`, logs every result that needs fixing as "проверка
// системы: {title} — {detail}", fills the slot and clears the running flag.
bool start_system_check(UiState& ui);

// The version on offer while the update state is `Available`.
std::optional<std::string> update_offer(UiState& ui);

// A copy of the update state.
updates::UpdateState update_state(UiState& ui);

// Starts the update check thread unless a check or a download is going on
// (then false); the state is `Checking` before the thread starts. A manual
// check shows "no newer version" and failures; an automatic one falls back
// to `Idle` and ignores the skipped version only when asked by hand.
bool start_update_check(UiState& ui, bool manual);

// Once per window: an automatic check when one is due by the state file.
void check_for_update_when_due(UiState& ui, std::chrono::system_clock::time_point now);

// "Обновить": from `Available`, resets the progress, goes to `Downloading`
// and starts the download thread.
bool start_update_download(UiState& ui);

// "Позже" and "Пропустить эту версию" (which records the version as skipped).
void postpone_update(UiState& ui);
void skip_update(UiState& ui);

// "Отменить": the download thread stops at its next chunk.
void cancel_update(UiState& ui);

// The frame loop's step after `Downloaded`: starts the installer; true when
// it started (the program is then to quit), else the state becomes
// `UpdateFailed` with the reason.
bool start_installer_when_downloaded(UiState& ui);

}  // namespace ui
