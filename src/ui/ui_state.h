#pragma once
// The window's own record: which page is shown, the status message, the tray,
// the working copy of the configuration, and the guarded slots background
// threads fill. Owned by the window's event loop and touched on its thread
// only, except the guarded slots.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray.h"
#include "ui/rules_edit.h"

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

  // System check: statuses of the last finished check (0 ok, 1 needs fixing,
  // 2 not checked); none until one has finished.
  std::mutex checks_mutex;
  std::optional<std::vector<std::uint8_t>> check_statuses;
  std::atomic<bool> check_running{false};

  // Update check: the version on offer, if any.
  std::mutex update_mutex;
  std::optional<std::string> update_offer;
};

// The record for a window over `state`: the working copy taken from the
// running configuration, the page from the tab name.
std::unique_ptr<UiState> make_ui_state(std::shared_ptr<SharedState> state,
                                       const std::optional<std::string>& tab,
                                       std::filesystem::path config_file);

// How many results of the last finished check need fixing (0 before one).
std::size_t issue_count(UiState& ui);

// The offered update version, if any.
std::optional<std::string> update_offer(UiState& ui);

}  // namespace ui
