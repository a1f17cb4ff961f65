/*
 * Draws the whole window each frame: a fixed navigation column on the left, a status bar along the
 * bottom of the remaining width, and the current page above that bar. draw_frame first copies the
 * shared state into a Snapshot, so every part of one frame shows the same values. It then draws
 * the three regions and, only after End, applies the clicks gathered in FrameClicks: a page change
 * and the interception switch. Because of this deferral, a click never changes the page or the
 * state halfway through drawing. page_header and body_height are helpers that the pages call
 * inside the content region.
 */
#include "ui/frame.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <fmt/format.h>

#include "state.h"
#include "ui/fonts.h"
#include "ui/format.h"
#include "ui/pages.h"
#include "ui/theme.h"
#include "version.h"

namespace ui {

namespace {

constexpr const char* kMakerAddress = "quillmesh.example";

// Clicks of the frame itself, carried out after everything is drawn.
struct FrameClicks {
  // The page clicked during this frame; a later click in the same frame overwrites an earlier one.
  std::optional<Page> go_to;
  // Applied as the negation of the snapshot's value, not of whatever the state holds at the time.
  bool flip_interception = false;
};

ImVec2 add(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }

// The height of the nearest baked font, which can differ from `size` itself.
float line_height(float size, bool strong = false) { return font(size, strong)->FontSize; }

// --- navigation column --------------------------------------------------------

void brand(const UiState& ui) {
  const Theme& t = theme();
  ImGui::SetCursorPosY(t.nav_margin_y + t.nav_top_space);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float two_lines = line_height(t.brand_size, true) + line_height(t.brand_note_size);
  float text_x = origin.x;
  float block = two_lines;
  // A logo, when present, shifts the text right, and when it is taller than the two text lines it
  // sets the block height.
  if (ui.logo) {
    ImGui::Image(reinterpret_cast<ImTextureID>(ui.logo->texture), ImVec2(t.logo_size, t.logo_size));
    text_x += t.logo_size + t.spacing_x;
    block = std::max(block, t.logo_size);
  }
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The two lines are centred vertically in the block: with lines of 20 and 14 and a 48 logo, the
  // text starts 7 below the top.
  const float text_y = origin.y + (block - two_lines) / 2.0f;
  ImFont* name = font(t.brand_size, true);
  draw->AddText(name, name->FontSize, ImVec2(text_x, text_y), packed(t.white), kProductName);
  ImFont* note = font(t.brand_note_size);
  draw->AddText(note, note->FontSize, ImVec2(text_x, text_y + name->FontSize), packed(t.nav_faint),
                "маршрутизация трафика");
  // Text drawn straight into the draw list does not move the layout cursor, so the cursor is
  // placed below the block and a zero Dummy records it as an item.
  ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + block));
  ImGui::Dummy(ImVec2(0, 0));
  space(t.nav_after_brand);
}

// The pill at the right of an entry.
void badge(ImDrawList* draw, ImVec2 entry_max, float entry_top, std::size_t count, Rgb colour) {
  const Theme& t = theme();
  const std::string label = std::to_string(count);
  const ImVec2 ts = text_size(label, t.badge_size);
  // Never narrower than badge_min_width, so a one-digit count still gets a full-size pill.
  const float width = std::max(ts.x + t.badge_pad, t.badge_min_width);
  const float right = entry_max.x - t.badge_right;
  // Vertically centred inside the entry's row.
  const float top = entry_top + (t.nav_entry_height - t.badge_height) / 2.0f;
  draw->AddRectFilled(ImVec2(right - width, top), ImVec2(right, top + t.badge_height), packed(colour),
                      t.badge_radius);
  ImFont* f = font(t.badge_size);
  draw->AddText(f, f->FontSize,
                ImVec2(right - width + (width - ts.x) / 2.0f, top + (t.badge_height - ts.y) / 2.0f),
                packed(t.white), label.c_str());
}

void nav_entries(const UiState& ui, const Snapshot& s, FrameClicks& clicks) {
  const Theme& t = theme();
  const float width = ImGui::GetContentRegionAvail().x;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  for (std::size_t i = 0; i < kPageCount; ++i) {
    const Page page = static_cast<Page>(i);
    ImGui::PushID(static_cast<int>(i));
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 size(width, t.nav_entry_height);
    // The invisible button takes hover and clicks; everything visible is drawn over its rectangle
    // afterwards.
    if (ImGui::InvisibleButton("entry", size)) clicks.go_to = page;
    const bool hovered = ImGui::IsItemHovered();
    const bool current = ui.page == page;
    const ImVec2 max = add(pos, size);
    // The current entry gets a selected fill plus a short accent bar at its left edge; hover only
    // tints entries that are not current.
    if (current) {
      draw->AddRectFilled(pos, max, packed(t.nav_selected_fill), t.nav_entry_radius);
      draw->AddRectFilled(ImVec2(pos.x, pos.y + t.nav_bar_top),
                          ImVec2(pos.x + t.nav_bar_width, pos.y + t.nav_bar_top + t.nav_bar_height),
                          packed(t.accent), t.nav_bar_radius);
    } else if (hovered) {
      draw->AddRectFilled(pos, max, packed(t.nav_hovered_fill), t.nav_entry_radius);
    }
    ImFont* f = font(t.nav_label_size);
    const char* label = page_text(page).title;
    draw->AddText(f, f->FontSize, ImVec2(pos.x + t.nav_label_x, pos.y + (size.y - f->FontSize) / 2.0f),
                  packed(current ? t.white : t.nav_text), label);
    // Badges appear only for non-zero counts: candidates on Suggestions, Windows issues on Checks.
    if (page == Page::Suggestions && s.candidate_count != 0)
      badge(draw, max, pos.y, s.candidate_count, t.accent);
    if (page == Page::Checks && s.issues != 0) badge(draw, max, pos.y, s.issues, t.warning);
    ImGui::PopID();
    space(t.nav_entry_gap);
  }
}

// "Обновить до {}": full width, accent fill, white text.
bool update_button(const std::string& version) {
  const Theme& t = theme();
  const std::string label = fmt::format("Обновить до {}", version);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 size(ImGui::GetContentRegionAvail().x, t.update_button_height);
  // The click area is laid out first, and the fill and centred label are then painted over the
  // same rectangle.
  const bool clicked = ImGui::InvisibleButton("update", size);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(pos, add(pos, size), packed(t.accent), t.update_button_radius);
  ImFont* f = font(t.body_size);
  const ImVec2 ts = text_size(label, t.body_size);
  draw->AddText(f, f->FontSize, ImVec2(pos.x + (size.x - ts.x) / 2.0f, pos.y + (size.y - ts.y) / 2.0f),
                packed(t.white), label.c_str());
  return clicked;
}

std::string outbound_line(const Snapshot& s) {
  // The SOCKS5 outbound shows its local port while alive; the Trojan and VLESS outbounds are both
  // described as a tunnel.
  if (s.outbound == OutboundKind::socks5)
    return s.outbound_alive ? fmt::format("Прокси: порт {}", s.proxy_port) : "Прокси не отвечает";
  return s.outbound_alive ? "Туннель работает" : "Туннель не отвечает";
}

void status_card(const Snapshot& s, FrameClicks& clicks) {
  const Theme& t = theme();
  if (s.update_offer) {
    if (update_button(*s.update_offer)) clicks.go_to = Page::Updates;
    space(t.update_button_gap);
  }
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // Two channels: the contents go to channel 1 first, and the card's background, whose height is
  // known only once the contents are laid out, is drawn later in channel 0 and merged underneath
  // them.
  ImDrawListSplitter splitter;
  splitter.Split(draw, 2);
  splitter.SetCurrentChannel(draw, 1);
  const float left = origin.x + t.card_margin_x;
  const float right = origin.x + width - t.card_margin_x;
  ImGui::SetCursorScreenPos(ImVec2(left, origin.y + t.card_margin_y));
  ImGui::BeginGroup();
  // PushTextWrapPos takes a window-local x, so the window's screen x is subtracted from the card's
  // right edge.
  ImGui::PushTextWrapPos(right - ImGui::GetWindowPos().x);

  // The outbound: a dot and its state.
  {
    const ImVec2 row = ImGui::GetCursorScreenPos();
    const float text_h = line_height(t.status_size);
    // The row is as tall as the larger of the dot cell and the text, and both are centred in it.
    const float row_h = std::max(t.dot_cell, text_h);
    draw->AddCircleFilled(ImVec2(row.x + t.dot_cell / 2.0f, row.y + row_h / 2.0f), t.dot_radius,
                          packed(s.outbound_alive ? t.success : t.error));
    ImFont* f = font(t.status_size);
    const std::string line = outbound_line(s);
    draw->AddText(f, f->FontSize, ImVec2(row.x + t.dot_cell + t.spacing_x, row.y + (row_h - text_h) / 2.0f),
                  packed(t.nav_text), line.c_str());
    ImGui::Dummy(ImVec2(right - left, row_h));
  }
  // The server line appears only for tunnel outbounds that have a server set; take_snapshot leaves
  // it empty for SOCKS5.
  if (s.outbound != OutboundKind::socks5 && !s.server.empty()) text(s.server, t.nav_faint, t.server_size);

  // Interception: its label and switch.
  space(t.switch_gap);
  {
    const ImVec2 row = ImGui::GetCursorScreenPos();
    const float label_h = line_height(t.body_size);
    ImFont* f = font(t.body_size);
    draw->AddText(f, f->FontSize, ImVec2(row.x, row.y + (t.switch_height - label_h) / 2.0f),
                  packed(t.switch_label), "Перехват");
    ImGui::SetCursorScreenPos(ImVec2(right - t.switch_width, row.y));
    // The switch shows the snapshot's value; a click only records the wish, which draw_frame
    // applies after drawing.
    if (toggle_switch("interception", s.interception_enabled)) clicks.flip_interception = true;
  }
  if (s.interception_enabled)
    text_wrapped("работает", t.nav_text, t.switch_note_size);
  else
    text_wrapped("на паузе — трафик идёт как без программы", t.paused_note, t.switch_note_size);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();

  // The card's bottom is the group's bottom plus the vertical margin.
  const ImVec2 max(origin.x + width, ImGui::GetItemRectMax().y + t.card_margin_y);
  splitter.SetCurrentChannel(draw, 0);
  draw->AddRectFilled(origin, max, packed(t.card_fill), t.card_radius);
  splitter.Merge(draw);
  // The cursor goes back to the card's top, and a Dummy of the whole card makes the layout count
  // its margins as well.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(ImVec2(width, max.y - origin.y));

  space(t.version_gap);
  text(fmt::format("Версия {}  ·  {}", kVersion, kMakerAddress), t.nav_faint, t.version_size);
}

void navigation(const UiState& ui, const Snapshot& s, float height, FrameClicks& clicks) {
  const Theme& t = theme();
  ImGui::SetCursorPos(ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, packed(t.nav_fill));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(t.nav_margin_x, t.nav_margin_y));
  ImGui::BeginChild("navigation", ImVec2(t.nav_width, height), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                        ImGuiWindowFlags_AlwaysUseWindowPadding);
  brand(ui);
  nav_entries(ui, s, clicks);

  // The bottom section is laid out from the bottom edge up, with the height
  // it had on the previous frame.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID key = ImGui::GetID("bottom-height");
  const float last = storage->GetFloat(key, 0.0f);
  const float top = std::max(ImGui::GetCursorPosY(), height - t.nav_margin_y - last);
  ImGui::SetCursorPosY(top);
  ImGui::BeginGroup();
  status_card(s, clicks);
  ImGui::EndGroup();
  // Stored under an ID inside the navigation child, ready for the next frame's placement.
  storage->SetFloat(key, ImGui::GetItemRectSize().y);
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
}

// --- status bar ---------------------------------------------------------------

float status_bar_height() {
  const Theme& t = theme();
  // Two margins, one body line and the top border line: with 8, 18 and 1, that is 35.
  return 2 * t.status_bar_margin_y + line_height(t.body_size) + t.frame_border_width;
}

void status_bar(const UiState& ui, const Snapshot& s, ImVec2 pos, ImVec2 size) {
  const Theme& t = theme();
  ImGui::SetCursorPos(pos);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, packed(t.white));
  ImGui::BeginChild("status-bar", size, false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 origin = ImGui::GetWindowPos();
  draw->AddLine(origin, ImVec2(origin.x + size.x, origin.y), packed(t.frame_border), t.frame_border_width);
  const float y = t.frame_border_width + t.status_bar_margin_y;
  ImGui::SetCursorPos(ImVec2(t.status_bar_margin_x, y));
  // An empty status message shows "Готово".
  text(ui.status.empty() ? std::string_view("Готово") : std::string_view(ui.status), t.text, t.body_size);
  const std::string totals = session_totals(s.bytes_sent, s.bytes_received);
  const float w = text_size(totals, t.body_size).x;
  // The totals are right-aligned, but never start left of the margin when the bar is narrow.
  ImGui::SetCursorPos(ImVec2(std::max(t.status_bar_margin_x, size.x - t.status_bar_margin_x - w), y));
  text(totals, t.text_muted, t.body_size);
  ImGui::EndChild();
  ImGui::PopStyleColor();
}

// --- content area ---------------------------------------------------------------

void check_banner(const Snapshot& s, FrameClicks& clicks) {
  const Theme& t = theme();
  const std::string title = fmt::format("Настройки Windows: {} {} — трафик может идти мимо правил", s.issues,
                                        issues_word(s.issues));
  if (notice_card("check-banner", title,
                  "Проверка при запуске нашла, что поправить. Там же — кнопки, открывающие нужные "
                  "настройки.",
                  "Посмотреть", t.banner_accent, t.banner_fill))
    clicks.go_to = Page::Checks;
}

void content(UiState& ui, const Snapshot& s, ImVec2 pos, ImVec2 size, FrameClicks& clicks) {
  const Theme& t = theme();
  ImGui::SetCursorPos(pos);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, packed(t.content_fill));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(t.content_margin_x, t.content_margin_top));
  ImGui::BeginChild("content", size, false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                        ImGuiWindowFlags_AlwaysUseWindowPadding);
  // The padding is taken by the child as it begins, so it is popped at once and does not reach
  // windows the pages open.
  ImGui::PopStyleVar();
  // The issues banner shows on every page except Checks, which lists those issues itself.
  if (ui.page != Page::Checks && s.issues != 0) check_banner(s, clicks);
  switch (ui.page) {
    case Page::Connections:
      connections_page(ui, s);
      break;
    case Page::Suggestions:
      suggestions_page(ui, s);
      break;
    case Page::Rules:
      rules_page(ui, s);
      break;
    case Page::Settings:
      settings_page(ui, s);
      break;
    case Page::Checks:
      checks_page(ui, s);
      break;
    case Page::Help:
      help_page(ui, s);
      break;
    case Page::Updates:
      updates_page(ui, s);
      break;
  }
  ImGui::EndChild();
  ImGui::PopStyleColor();
}

}  // namespace

Snapshot take_snapshot(UiState& ui) {
  const SharedState& state = *ui.state;
  Snapshot s;
  s.now = std::chrono::system_clock::now();
  s.outbound_alive = state.outbound_alive();
  s.interception_enabled = state.interception_enabled();
  s.proxy_port = state.proxy_port();
  s.helper_error = state.helper_error();
  // with_config hands the config to the lambda; only Trojan and VLESS fill in a server, so SOCKS5
  // leaves it empty.
  state.with_config([&](const Config& config) {
    s.outbound = config.outbound;
    if (config.outbound == OutboundKind::trojan) s.server = config.trojan.server;
    if (config.outbound == OutboundKind::vless) s.server = config.vless.server;
  });
  s.candidate_count = state.suggestions.candidate_count();
  s.issues = issue_count(ui);
  s.update_offer = update_offer(ui);
  // One count per Outcome, indexed by the enum's value.
  for (std::size_t i = 0; i < kOutcomeCount; ++i) s.counts[i] = state.journal.count(static_cast<Outcome>(i));
  s.bytes_sent = state.journal.bytes_sent();
  s.bytes_received = state.journal.bytes_received();
  return s;
}

// Lays the title at the left and the buttons from the right edge leftwards, so buttons[0] ends up
// rightmost. It returns the index of the button clicked this frame, if any. Without buttons the
// row is only as tall as the title; with them it is at least row_height, and each item is centred
// vertically in it.
std::optional<std::size_t> page_header(Page page, std::span<const HeaderButton> buttons) {
  const Theme& t = theme();
  const PageText& texts = page_text(page);
  std::optional<std::size_t> clicked;
  const ImVec2 origin = ImGui::GetCursorPos();
  const float title_h = line_height(t.title_size, true);
  const float row_h = buttons.empty() ? title_h : std::max(title_h, t.row_height);
  ImGui::SetCursorPos(ImVec2(origin.x, origin.y + (row_h - title_h) / 2.0f));
  text(texts.title, t.text, t.title_size, true);
  float right = origin.x + ImGui::GetContentRegionAvail().x;
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    const ImVec2 size = button_size(buttons[i].label, buttons[i].kind);
    right -= size.x;
    ImGui::SetCursorPos(ImVec2(right, origin.y + (row_h - size.y) / 2.0f));
    if (button(buttons[i].label, buttons[i].kind)) clicked = i;
    right -= t.spacing_x;
  }
  ImGui::SetCursorPos(ImVec2(origin.x, origin.y + row_h));
  ImGui::Dummy(ImVec2(0, 0));
  // An empty description draws nothing, but the space after it is still added.
  if (*texts.description != '\0') text_wrapped(texts.description, t.text_muted, t.body_size);
  space(t.after_description);
  return clicked;
}

// The page body's height: what remains of the region, with the top margin added back and the
// bottom margin removed, clamped at 0. With 500 left, a top of 24 and a bottom of 16, that gives
// 508.
float body_height() {
  return std::max(0.0f, ImGui::GetContentRegionAvail().y + theme().content_margin_top -
                            theme().content_margin_bottom);
}

// For pages that only need their title and description.
void header_only_page(UiState& ui, const Snapshot&) { page_header(ui.page, {}); }

void draw_frame(UiState& ui) {
  const Theme& t = theme();
  const Snapshot s = take_snapshot(ui);
  FrameClicks clicks;

  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, packed(t.content_fill));
  // A borderless, fixed window covering the main viewport; the three regions are child windows
  // placed inside it by absolute position.
  ImGui::Begin("Quillmesh", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                   ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();

  const ImVec2 full = viewport->Size;
  navigation(ui, s, full.y, clicks);
  const float bar_h = status_bar_height();
  // Clamped so a window narrower than the navigation column gives zero width instead of a negative
  // one.
  const float side_w = std::max(0.0f, full.x - t.nav_width);
  status_bar(ui, s, ImVec2(t.nav_width, full.y - bar_h), ImVec2(side_w, bar_h));
  // The content area runs from the top down to where the status bar begins.
  content(ui, s, ImVec2(t.nav_width, 0), ImVec2(side_w, std::max(0.0f, full.y - bar_h)), clicks);
  ImGui::End();

  // Clicks are applied only here, after End, so the frame just drawn stays consistent with the
  // snapshot.
  if (clicks.go_to) ui.page = *clicks.go_to;
  if (clicks.flip_interception) ui.state->set_interception_enabled(!s.interception_enabled);
}

}  // namespace ui
