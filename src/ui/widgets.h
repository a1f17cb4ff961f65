#pragma once
// The small drawing pieces every page uses: texts in a size and colour,
// buttons in four kinds, framed fields, check box, combo box, chip, switch,
// cards with their colour strip, the notice card and the empty notice.
// All colours and sizes come from the theme.

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ui/theme.h"

namespace ui {

ImVec2 text_size(std::string_view text, float size, bool strong = false);

// One line of text in a size, weight and colour.
void text(std::string_view s, Rgb colour, float size, bool strong = false);

// Text wrapped at the right edge of the current region.
void text_wrapped(std::string_view s, Rgb colour, float size);

// Leaves exactly `px` between the last item and the next.
void space(float px);

enum class ButtonKind { Ordinary, Primary, Danger, Plus };

ImVec2 button_size(std::string_view label, ButtonKind kind);

// A button; `id` tells apart buttons with the same label (default: the label).
// A disabled one is drawn faded and never reports a click.
bool button(std::string_view label, ButtonKind kind = ButtonKind::Ordinary, const char* id = nullptr,
            bool enabled = true);

// A one-line text field `width` wide with its border by state.
bool text_field(const char* id, std::string* value, float width, const char* hint = nullptr,
                bool hidden = false);

// A whole number field `width` wide; values outside min..max are brought
// back into the range. True when the value changed.
bool number_field(const char* id, std::uint16_t* value, int min, int max, float width);

// A check box; the hover text shows while the pointer is over it.
bool check_box(const char* id, bool* value, const char* hover_text = nullptr);

// A combo box showing labels[*current]; true when the choice changed.
bool combo(const char* id, int* current, std::span<const char* const> labels, float width);

// The outcome word on a tinted pill.
void chip(std::string_view word, Rgb colour);

// The 40 x 22 switch; true when clicked (the caller flips the value).
bool toggle_switch(const char* id, bool on);

// True when something on screen is still moving and wants the next frame
// soon; reading it clears it.
bool take_quick_frame_request();
// Asks for quick frames while something changes without input (a download).
void request_quick_frames();

// Inner margins of a card.
struct CardPadding {
  float left, right, top, bottom;
};

// A white card with a border, shadow and, if given, the colour strip on its
// left edge. Content is laid out between begin and end; width is the
// available width. The rule-card margins unless told otherwise.
class Card {
 public:
  explicit Card(const char* id, float width = 0, std::optional<CardPadding> padding = std::nullopt);
  // The right edge of the card's content.
  float inner_right() const { return inner_right_; }
  float inner_width() const { return inner_right_ - inner_left_; }
  // Texts from here to the end wrap at the card's inner right edge.
  void wrap_inside();
  // A highlighted card has its border in the accent colour.
  void end(std::optional<Rgb> strip, bool highlighted = false);

 private:
  ImDrawListSplitter splitter_;
  ImVec2 origin_;
  float width_;
  float pad_bottom_;
  bool wrapping_ = false;
  float inner_left_;
  float inner_right_;
};

// A settings-style card (margin 16 all round, no strip) opened with its heading.
class SectionCard {
 public:
  SectionCard(const char* id, std::string_view heading);
  float inner_width() const { return card_.inner_width(); }
  float inner_right() const { return card_.inner_right(); }
  void end() { card_.end(std::nullopt); }

 private:
  Card card_;
};

// A turning arc `radius` in size, in the accent colour; keeps frames coming.
void spinner(float radius);

// A spinner with a muted line beside it, for work that is under way.
void waiting_line(std::string_view line);

// A bar `width` wide filled to `fraction` (0 to 1) in the accent colour.
void progress_bar(float fraction, float width);

// Paints the strip along the left edge of a rounded card.
void paint_strip(ImDrawList* draw, ImVec2 min, ImVec2 max, Rgb colour);

// The notice card: title in the accent, text, a button at the right; true
// when the button was clicked.
bool notice_card(const char* id, std::string_view title, std::string_view body,
                 std::string_view button_label, Rgb accent, Rgb fill);

// A centred title and line for an empty list.
void empty_notice(std::string_view title, std::string_view line);

}  // namespace ui
