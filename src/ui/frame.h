#pragma once
// One frame of the window: the navigation column, the status bar and the
// content area with the current page, drawn from a snapshot taken at the
// start of the frame. Clicks are carried out after the drawing.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config.h"
#include "stats.h"
#include "ui/ui_state.h"
#include "ui/widgets.h"

namespace ui {

// What the frame reads from the shared state, once.
struct Snapshot {
  std::chrono::system_clock::time_point now;
  bool outbound_alive = false;
  bool interception_enabled = true;
  std::uint16_t proxy_port = 0;
  std::string helper_error;
  OutboundKind outbound = OutboundKind::socks5;
  std::string server;  // the tunnel's server name (Trojan, VLESS)
  std::size_t candidate_count = 0;
  std::size_t issues = 0;
  std::optional<std::string> update_offer;
  std::array<std::uint64_t, kOutcomeCount> counts{};
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
};

Snapshot take_snapshot(UiState& ui);

// Draws the whole window and carries out what was clicked.
void draw_frame(UiState& ui);

// A button of a page header.
struct HeaderButton {
  std::string_view label;
  ButtonKind kind;
};

// The page's title with its buttons at the right (given from the right),
// the description and the space under it. The index of the clicked button,
// if any.
std::optional<std::size_t> page_header(Page page, std::span<const HeaderButton> buttons);

// Height left for a page's scroll area, keeping the content's bottom margin.
float body_height();

}  // namespace ui
