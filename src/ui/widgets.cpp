/*
 * Draws the program's ImGui widgets from the shared Theme: text helpers, buttons, fields, check
 * boxes, combos, chips, switches, spinners, progress bars and cards. Most widgets reserve layout
 * space with an invisible button or a Dummy and paint their look directly into the window's draw
 * list. Cards split the draw list into two channels, so content is laid out first and the
 * background, sized to that content, is painted beneath it afterwards. Animated widgets set a
 * file-wide quick-frame flag that the frame loop reads and clears through
 * take_quick_frame_request.
 */
#include "ui/widgets.h"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <string>

#include "ui/fonts.h"

namespace ui {

namespace {

// Set by a widget that is still animating and by request_quick_frames; cleared only by
// take_quick_frame_request.
bool g_quick_frame = false;

ImVec2 add(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }
ImVec2 sub(ImVec2 a, ImVec2 b) { return ImVec2(a.x - b.x, a.y - b.y); }

Rgb mix(Rgb a, Rgb b, float t) {
  const auto m = [t](std::uint8_t x, std::uint8_t y) {
    // A per-channel linear blend rounded to nearest: x=100, y=200, t=0.25 gives 100 + 25 + 0.5 =
    // 125.5, stored as 125.
    return static_cast<std::uint8_t>(x + (static_cast<float>(y) - x) * t + 0.5f);
  };
  return {m(a.r, b.r), m(a.g, b.g), m(a.b, b.b)};
}

constexpr Rgb kBlack{0, 0, 0};

float label_size(ButtonKind kind) {
  // Danger buttons draw their label at the small size; every other kind uses the body size.
  return kind == ButtonKind::Danger ? theme().small_size : theme().body_size;
}

// Border of a framed widget by its state.
void outline_item(bool opened) {
  // Reads the last submitted item, so it must be called right after that item. Pressed wins over
  // opened, and opened wins over hovered.
  const Theme& t = theme();
  const bool active = ImGui::IsItemActive();
  const bool hovered = ImGui::IsItemHovered();
  if (!active && !hovered && !opened) return;
  const Rgb border = active ? t.pressed_border : opened ? t.opened_border : t.hovered_border;
  ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), packed(border),
                                      t.widget_radius, 0, t.frame_border_width);
}

}  // namespace

ImVec2 text_size(std::string_view s, float size, bool strong) {
  ImFont* f = font(size, strong);
  // Measured at the font's own size with no wrap width, so a multi-line string gives the width of
  // its longest line.
  return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, s.data(), s.data() + s.size());
}

void text(std::string_view s, Rgb colour, float size, bool strong) {
  FontScope scope(size, strong);
  ImGui::PushStyleColor(ImGuiCol_Text, packed(colour));
  ImGui::TextUnformatted(s.data(), s.data() + s.size());
  ImGui::PopStyleColor();
}

void text_wrapped(std::string_view s, Rgb colour, float size) {
  FontScope scope(size);
  ImGui::PushStyleColor(ImGuiCol_Text, packed(colour));
  // Inside a card that set its own edge, wrap there; else at the region's edge.
  const float edge = ImGui::GetCurrentWindow()->DC.TextWrapPos;
  // A wrap position of 0 tells ImGui to wrap at the end of the content region.
  ImGui::PushTextWrapPos(edge > 0.0f ? edge : 0.0f);
  ImGui::TextUnformatted(s.data(), s.data() + s.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

void space(float px) {
  // Trace with spacing 4 and px 8. The previous item left the cursor 4 below its end; minus 4 plus
  // 8 lands 8 below. The Dummy then advances 4 more, and the last line removes those 4, so the
  // next item starts exactly px below the previous one.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + px);
  // Lets the window know its content reaches this far.
  ImGui::Dummy(ImVec2(0, 0));
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y);
}

ImVec2 button_size(std::string_view label, ButtonKind kind) {
  const Theme& t = theme();
  const ImVec2 ts = text_size(label, label_size(kind));
  if (kind == ButtonKind::Plus)
    return ImVec2(std::max(t.plus_width, ts.x + 2 * t.chip_pad_x), std::max(t.plus_height, ts.y));
  return ImVec2(ts.x + 2 * t.button_pad_x, std::max(t.row_height, ts.y + 2 * t.button_pad_y));
}

bool button(std::string_view label, ButtonKind kind, const char* id, bool enabled) {
  const Theme& t = theme();
  // Without an explicit id the label itself is the ImGui id, so two buttons with the same label in
  // one id scope need distinct ids.
  const std::string own_id(label);
  const ImVec2 size = button_size(label, kind);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::BeginDisabled(!enabled);
  // A disabled button never reports a click, and hovered and held stay false, so it draws in its
  // idle colours.
  const bool clicked = ImGui::InvisibleButton(id ? id : own_id.c_str(), size) && enabled;
  ImGui::EndDisabled();
  const bool hovered = enabled && ImGui::IsItemHovered();
  const bool held = enabled && ImGui::IsItemActive();

  Rgb fill = t.idle_fill, border = t.idle_border, label_colour = t.text;
  float radius = t.widget_radius;
  bool framed = true;
  switch (kind) {
    case ButtonKind::Ordinary:
    case ButtonKind::Danger:
      fill = held ? t.pressed_fill : hovered ? t.hovered_fill : t.idle_fill;
      border = held ? t.pressed_border : hovered ? t.hovered_border : t.idle_border;
      label_colour = kind == ButtonKind::Danger ? t.error : t.text;
      break;
    case ButtonKind::Primary:
      // Primary has no frame. Holding darkens the accent towards black, and hovering lightens it
      // towards white, by the theme's mix fractions.
      fill = held ? mix(t.accent, kBlack, t.primary_press_mix)
                  : hovered ? mix(t.accent, t.white, t.primary_hover_mix) : t.accent;
      label_colour = t.white;
      radius = t.primary_radius;
      framed = false;
      break;
    case ButtonKind::Plus:
      fill = held ? t.selection_bg : t.plus_fill;
      border = t.hovered_border;
      label_colour = t.accent;
      radius = t.plus_radius;
      framed = hovered || held;
      break;
  }
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 end = add(pos, size);
  // Disabled buttons keep their look but draw fill, frame and label at the theme's disabled alpha.
  const float alpha = enabled ? 1.0f : t.disabled_alpha;
  draw->AddRectFilled(pos, end, packed(fill, alpha), radius);
  if (framed) draw->AddRect(pos, end, packed(border, alpha), radius, 0, t.frame_border_width);
  ImFont* f = font(label_size(kind));
  const ImVec2 ts = text_size(label, label_size(kind));
  // The label is centred in the box and floored to whole pixels so the glyphs stay on the pixel
  // grid.
  const ImVec2 at(pos.x + (size.x - ts.x) / 2.0f, pos.y + (size.y - ts.y) / 2.0f);
  draw->AddText(f, f->FontSize, ImVec2(IM_FLOOR(at.x), IM_FLOOR(at.y)), packed(label_colour, alpha),
                label.data(), label.data() + label.size());
  return clicked;
}

bool text_field(const char* id, std::string* value, float width, const char* hint, bool hidden) {
  const Theme& t = theme();
  ImGui::SetNextItemWidth(width);
  // The field stays white; only its border shows hover and focus.
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, packed(t.idle_fill));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, packed(t.idle_fill));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, packed(t.text_muted, 0.8f));
  const ImGuiInputTextFlags flags = hidden ? ImGuiInputTextFlags_Password : ImGuiInputTextFlags_None;
  const bool changed =
      hint ? ImGui::InputTextWithHint(id, hint, value, flags) : ImGui::InputText(id, value, flags);
  // Pops the three colours pushed above; the outline is then drawn around the field just
  // submitted.
  ImGui::PopStyleColor(3);
  outline_item(false);
  return changed;
}

bool number_field(const char* id, std::uint16_t* value, int min, int max, float width) {
  const Theme& t = theme();
  ImGui::SetNextItemWidth(width);
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, packed(t.idle_fill));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, packed(t.idle_fill));
  int edited = *value;
  // Step 0 hides the plus and minus buttons. The return value is ignored because a change is found
  // by comparing the clamped value below.
  ImGui::InputInt(id, &edited, 0, 0);
  ImGui::PopStyleColor(2);
  outline_item(false);
  // Clamped to [min, max] before storing: with min 1 and max 65535, typing 70000 stores 65535 and
  // typing 0 stores 1. Returns true only when the stored value actually changed.
  edited = std::clamp(edited, min, max);
  if (edited == *value) return false;
  *value = static_cast<std::uint16_t>(edited);
  return true;
}

bool check_box(const char* id, bool* value, const char* hover_text) {
  const Theme& t = theme();
  const float row = t.row_height;
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  // The box sits in the middle of an interactive row.
  const ImVec2 pos(cursor.x, cursor.y + (row - t.check_size) / 2.0f);
  ImGui::SetCursorScreenPos(pos);
  const bool clicked = ImGui::InvisibleButton(id, ImVec2(t.check_size, t.check_size));
  const bool hovered = ImGui::IsItemHovered();
  const bool held = ImGui::IsItemActive();
  // The value flips on the click's own frame, so the box drawn below already shows the new state.
  if (clicked) *value = !*value;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 end(pos.x + t.check_size, pos.y + t.check_size);
  // A checked box is drawn in the accent colour whatever the hover or press state.
  const Rgb fill = *value ? t.accent : held ? t.pressed_fill : hovered ? t.hovered_fill : t.idle_fill;
  const Rgb border = *value ? t.accent : held ? t.pressed_border : hovered ? t.hovered_border : t.idle_border;
  draw->AddRectFilled(pos, end, packed(fill), t.widget_radius);
  draw->AddRect(pos, end, packed(border), t.widget_radius, 0, t.frame_border_width);
  if (*value) {
    const float s = t.check_size;
    // The tick's three points are fractions of the box size, so it scales with check_size.
    const ImVec2 points[3] = {ImVec2(pos.x + s * 0.25f, pos.y + s * 0.52f),
                              ImVec2(pos.x + s * 0.43f, pos.y + s * 0.70f),
                              ImVec2(pos.x + s * 0.76f, pos.y + s * 0.32f)};
    draw->AddPolyline(points, 3, packed(t.white), 0, t.check_stroke);
  }
  if (hover_text && hovered) ImGui::SetTooltip("%s", hover_text);
  // Keeps the row's height for the items after it on the same line.
  ImGui::SetCursorScreenPos(cursor);
  ImGui::Dummy(ImVec2(t.check_size, row));
  return clicked;
}

bool combo(const char* id, int* current, std::span<const char* const> labels, float width) {
  ImGui::SetNextItemWidth(width);
  const int count = static_cast<int>(labels.size());
  // An index outside the label list previews as an empty box instead of reading past the span.
  const char* preview = (*current >= 0 && *current < count) ? labels[*current] : "";
  bool changed = false;
  const bool open = ImGui::BeginCombo(id, preview);
  // Called right after BeginCombo so it outlines the combo itself, with the opened border while
  // the list is open.
  outline_item(open);
  if (open) {
    for (int i = 0; i < count; ++i) {
      const bool selected = i == *current;
      // changed is true only when a different entry is picked; choosing the current one again
      // returns false.
      if (ImGui::Selectable(labels[i], selected)) {
        changed = *current != i;
        *current = i;
      }
      if (selected) ImGui::SetItemDefaultFocus();
    }
    ImGui::EndCombo();
  }
  return changed;
}

void chip(std::string_view word, Rgb colour) {
  const Theme& t = theme();
  const ImVec2 ts = text_size(word, t.chip_size, true);
  const ImVec2 size(ts.x + 2 * t.chip_pad_x, ts.y + 2 * t.chip_pad_y);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The background uses the word's colour at chip_alpha and the text uses it at full strength, so
  // one colour sets both.
  draw->AddRectFilled(pos, add(pos, size), packed(colour, t.chip_alpha), t.chip_radius);
  ImFont* f = font(t.chip_size, true);
  draw->AddText(f, f->FontSize, ImVec2(pos.x + t.chip_pad_x, pos.y + t.chip_pad_y), packed(colour),
                word.data(), word.data() + word.size());
  ImGui::Dummy(size);
}

bool toggle_switch(const char* id, bool on) {
  const Theme& t = theme();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 size(t.switch_width, t.switch_height);
  // Does not change the setting itself: the caller acts on the click and passes the new value as
  // on in the next frame.
  const bool clicked = ImGui::InvisibleButton(id, size);
  const ImGuiID key = ImGui::GetItemID();
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const float target = on ? 1.0f : 0.0f;
  // The knob position, from 0 to 1, is kept in ImGui's window storage under the item id. It
  // defaults to the target, so a switch shown for the first time does not animate.
  float position = storage->GetFloat(key, target);
  const float step = ImGui::GetIO().DeltaTime * t.knob_speed;
  // Moves towards the target by DeltaTime * knob_speed without overshooting. With 0.016 s frames
  // and a speed of 6, each frame moves 0.096, about eleven frames from end to end.
  position = position < target ? std::min(target, position + step) : std::max(target, position - step);
  storage->SetFloat(key, position);
  if (position != target) g_quick_frame = true;

  ImDrawList* draw = ImGui::GetWindowDrawList();
  const float radius = size.y / 2.0f;
  // The track turns to the accent once the knob passes half way.
  const Rgb track = position >= 0.5f ? t.accent : t.switch_off;
  draw->AddRectFilled(pos, add(pos, size), packed(track), radius);
  const float travel = size.x - 2 * radius;
  const ImVec2 knob(pos.x + radius + travel * position, pos.y + radius);
  draw->AddCircleFilled(knob, t.knob_radius, packed(t.white));
  return clicked;
}

void request_quick_frames() { g_quick_frame = true; }

bool take_quick_frame_request() {
  const bool wanted = g_quick_frame;
  g_quick_frame = false;
  return wanted;
}

Card::Card(const char* id, float width, std::optional<CardPadding> padding) {
  const Theme& t = theme();
  const CardPadding pad = padding.value_or(CardPadding{t.card_pad_left, t.card_pad_right, t.card_pad_y, t.card_pad_y});
  ImGui::PushID(id);
  // A width of 0 or less takes the remaining content width.
  width_ = width > 0 ? width : ImGui::GetContentRegionAvail().x;
  origin_ = ImGui::GetCursorScreenPos();
  inner_left_ = origin_.x + pad.left;
  inner_right_ = origin_.x + width_ - pad.right;
  pad_bottom_ = pad.bottom;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // Content goes to channel 1 now. end() switches to channel 0 for the background, which ends up
  // beneath the content although it is painted later.
  splitter_.Split(draw, 2);
  splitter_.SetCurrentChannel(draw, 1);
  ImGui::SetCursorScreenPos(ImVec2(inner_left_, origin_.y + pad.top));
  // The PushID, channel split and BeginGroup opened here are closed in end(), so each Card needs a
  // matching end() call.
  ImGui::BeginGroup();
}

void Card::wrap_inside() {
  // PushTextWrapPos takes window-local coordinates, so the screen edge is shifted by the window
  // position and the horizontal scroll.
  ImGui::PushTextWrapPos(inner_right_ - ImGui::GetWindowPos().x + ImGui::GetScrollX());
  wrapping_ = true;
}

void Card::end(std::optional<Rgb> strip, bool highlighted) {
  const Theme& t = theme();
  if (wrapping_) ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const ImVec2 min = origin_;
  // The bottom is the content group's lower edge plus the bottom padding, so the card grows with
  // what was drawn in it.
  const ImVec2 max(origin_.x + width_, ImGui::GetItemRectMax().y + pad_bottom_);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  splitter_.SetCurrentChannel(draw, 0);
  // A soft shadow: a few widening layers, offset downwards.
  constexpr int kLayers = 4;
  // Layers are drawn largest first. With shadow_blur 8 they grow by 4, 3, 2 and 1, each at 1.5/4
  // of shadow_alpha, so the overlaps darken towards the card.
  for (int i = kLayers; i >= 1; --i) {
    const float grow = t.shadow_blur * static_cast<float>(i) / kLayers / 2.0f;
    draw->AddRectFilled(ImVec2(min.x - grow, min.y - grow + t.shadow_offset),
                        ImVec2(max.x + grow, max.y + grow + t.shadow_offset),
                        packed(kBlack, t.shadow_alpha / kLayers * 1.5f), t.card_radius + grow);
  }
  draw->AddRectFilled(min, max, packed(t.white), t.card_radius);
  if (highlighted)
    draw->AddRect(min, max, packed(t.accent), t.card_radius, 0, t.highlight_border_width);
  else
    draw->AddRect(min, max, packed(t.frame_border), t.card_radius, 0, t.frame_border_width);
  if (strip) paint_strip(draw, min, max, *strip);
  splitter_.Merge(draw);
  ImGui::SetCursorScreenPos(min);
  // The Dummy from the card's origin registers the whole card, padding included, as one item for
  // layout.
  ImGui::Dummy(sub(max, min));
  ImGui::PopID();
}

SectionCard::SectionCard(const char* id, std::string_view heading)
    : card_(id, 0, CardPadding{theme().section_pad, theme().section_pad, theme().section_pad, theme().section_pad}) {
  const Theme& t = theme();
  // Text in the section wraps at the card's inner right edge, because text_wrapped picks up this
  // wrap position.
  card_.wrap_inside();
  text(heading, t.text, t.section_heading_size, true);
  space(t.section_heading_gap);
}

void spinner(float radius) {
  const Theme& t = theme();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(2 * radius, 2 * radius));
  // The arc's start angle grows with ImGui time in seconds, so the spinner turns at spinner_speed
  // radians per second.
  const float start = static_cast<float>(ImGui::GetTime()) * t.spinner_speed;
  constexpr float kSweep = 4.5f;  // radians of the arc
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The radius is reduced by half the stroke so the stroke's outer edge stays inside the reserved
  // square.
  draw->PathArcTo(ImVec2(pos.x + radius, pos.y + radius), radius - t.spinner_stroke / 2.0f, start, start + kSweep, 24);
  draw->PathStroke(packed(t.accent), 0, t.spinner_stroke);
  g_quick_frame = true;
}

void paint_strip(ImDrawList* draw, ImVec2 min, ImVec2 max, Rgb colour) {
  const Theme& t = theme();
  const float inset = t.frame_border_width;
  // The card's own rounded shape, cut to the strip's width.
  draw->PushClipRect(min, ImVec2(min.x + inset + t.strip_width, max.y), true);
  // The full rounded rectangle is inset by the border width so the strip sits inside the card's
  // frame, and only its left corners are rounded.
  draw->AddRectFilled(ImVec2(min.x + inset, min.y + inset), ImVec2(max.x - inset, max.y - inset),
                      packed(colour), t.strip_radius, ImDrawFlags_RoundCornersLeft);
  draw->PopClipRect();
}

bool notice_card(const char* id, std::string_view title, std::string_view body,
                 std::string_view button_label, Rgb accent, Rgb fill) {
  const Theme& t = theme();
  ImGui::PushID(id);
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ImVec2 bsize = button_size(button_label, ButtonKind::Ordinary);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  ImDrawListSplitter splitter;
  splitter.Split(draw, 2);
  splitter.SetCurrentChannel(draw, 1);

  // The text column stops before the button and the gap beside it, so body text never runs under
  // the button.
  const float text_right = origin.x + width - t.notice_margin - bsize.x - t.spacing_x;
  ImGui::SetCursorScreenPos(ImVec2(origin.x + t.notice_margin, origin.y + t.notice_margin));
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(text_right - ImGui::GetWindowPos().x);
  {
    FontScope scope(t.body_size);
    ImGui::PushStyleColor(ImGuiCol_Text, packed(accent));
    ImGui::TextUnformatted(title.data(), title.data() + title.size());
    ImGui::PopStyleColor();
  }
  {
    FontScope scope(t.card_text_size);
    ImGui::PushStyleColor(ImGuiCol_Text, packed(t.text));
    ImGui::TextUnformatted(body.data(), body.data() + body.size());
    ImGui::PopStyleColor();
  }
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  // The card is as tall as the taller of the text group and the button, plus a margin above and
  // below.
  const float content_h = std::max(ImGui::GetItemRectSize().y, bsize.y);
  const ImVec2 max(origin.x + width, origin.y + content_h + 2 * t.notice_margin);
  // The button sits against the right margin and is centred vertically in the card.
  ImGui::SetCursorScreenPos(ImVec2(max.x - t.notice_margin - bsize.x, origin.y + (max.y - origin.y - bsize.y) / 2.0f));
  const bool clicked = button(button_label, ButtonKind::Ordinary);

  splitter.SetCurrentChannel(draw, 0);
  // Background and border go on channel 0 after the content was measured, and the merge puts them
  // underneath it.
  draw->AddRectFilled(origin, max, packed(fill), t.notice_radius);
  draw->AddRect(origin, max, packed(accent, t.notice_border_alpha), t.notice_radius, 0, t.frame_border_width);
  splitter.Merge(draw);
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(sub(max, origin));
  ImGui::PopID();
  space(t.notice_after);
  return clicked;
}

void empty_notice(std::string_view title, std::string_view line) {
  const Theme& t = theme();
  space(t.empty_gap);
  const float width = ImGui::GetContentRegionAvail().x;
  const float left = ImGui::GetCursorPosX();
  const ImVec2 title_size = text_size(title, t.notice_size);
  // Each line is centred on its own. The max with 0 keeps a line wider than the region at the left
  // edge instead of giving a negative offset.
  ImGui::SetCursorPosX(left + std::max(0.0f, (width - title_size.x) / 2.0f));
  text(title, t.text, t.notice_size);
  const ImVec2 line_size = text_size(line, t.body_size);
  ImGui::SetCursorPosX(left + std::max(0.0f, (width - line_size.x) / 2.0f));
  text(line, t.text_muted, t.body_size);
  space(t.empty_gap);
}

void waiting_line(std::string_view line) {
  const Theme& t = theme();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  spinner(t.spinner_radius);
  const float text_h = font(t.body_size)->FontSize;
  ImGui::SetCursorScreenPos(
      ImVec2(at.x + 2 * t.spinner_radius + t.spacing_x, at.y + t.spinner_radius - text_h / 2.0f));
  text(line, t.text_muted, t.body_size);
}

void progress_bar(float fraction, float width) {
  const Theme& t = theme();
  // fraction is clamped to [0, 1]; at 0 only the track is drawn.
  fraction = fraction < 0.0f ? 0.0f : (fraction > 1.0f ? 1.0f : fraction);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 size(width, t.progress_height);
  ImGui::Dummy(size);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(pos, ImVec2(pos.x + size.x, pos.y + size.y), packed(t.frame_border), t.progress_radius);
  if (fraction > 0.0f)
    draw->AddRectFilled(pos, ImVec2(pos.x + size.x * fraction, pos.y + size.y), packed(t.accent), t.progress_radius);
}

}  // namespace ui
