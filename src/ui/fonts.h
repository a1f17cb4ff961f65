#pragma once
// DejaVu Sans, regular and bold, built into the program and baked at every
// size the theme names, with Latin, Cyrillic and the punctuation the texts use.

struct ImFont;
struct ImGuiIO;

namespace ui {

// Adds the fonts to the toolkit's atlas; the body size becomes the default.
void load_fonts(ImGuiIO& io);

// The baked font nearest to `size` in the weight asked for.
ImFont* font(float size, bool strong = false);

// Uses a font until the end of the scope.
class FontScope {
 public:
  explicit FontScope(float size, bool strong = false);
  ~FontScope();
  FontScope(const FontScope&) = delete;
  FontScope& operator=(const FontScope&) = delete;
};

}  // namespace ui
