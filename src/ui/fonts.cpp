/*
 * Bakes two built-in typefaces, a regular and a bold, into the toolkit's font atlas at each
 * distinct size the theme lists, and lets drawing code pick the nearest baked face. load_fonts
 * rebuilds the atlas and the private list of baked entries together, so it has to run before font
 * or FontScope are used; until then font falls back to the toolkit's current font. FontScope pairs
 * a push with a pop so the toolkit's font stack stays balanced.
 */
#include "ui/fonts.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "ui/theme.h"

extern const unsigned char qm_font_sans[];
extern const std::size_t qm_font_sans_size;
extern const unsigned char qm_font_sans_bold[];
extern const std::size_t qm_font_sans_bold_size;

namespace ui {

namespace {

struct Baked {
  float size;
  bool strong;
  ImFont* font;
};

// A function-local static list holding one regular and one bold entry per size, in the order they
// were added to the atlas; load_fonts empties and refills it along with the atlas.
std::vector<Baked>& baked() {
  static std::vector<Baked> fonts;
  return fonts;
}

// Latin with Latin-1, Cyrillic with its supplement, general punctuation
// ("—", "…", "«»" live in Latin-1 and here), the replacement character.
const ImWchar kRanges[] = {
    0x0020, 0x00FF, 0x0400, 0x052F, 0x2000, 0x206F, 0x2100, 0x214F, 0x2190, 0x21FF, 0xFFFD, 0xFFFD, 0,
};

std::vector<float> theme_sizes() {
  const Theme& t = theme();
  std::vector<float> sizes{t.body_size,     t.title_size,       t.small_size,      t.tiny_size,
                           t.card_text_size, t.counter_size,    t.chip_size,       t.notice_size,
                           t.brand_size,    t.brand_note_size,  t.nav_label_size,  t.badge_size,
                           t.status_size,   t.server_size,      t.switch_note_size, t.version_size,
                           t.section_heading_size, t.check_title_size, t.status_mark_size, t.status_question_size,
                           t.check_advice_size, t.number_size};
  // Sorting and removing duplicates bakes a size only once when several theme entries share it:
  // {14, 18, 14} becomes {14, 18}.
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  return sizes;
}

ImFont* add(ImGuiIO& io, const unsigned char* data, std::size_t size, float pixels) {
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;  // the bytes are part of the program
  config.OversampleH = 2;
  config.OversampleV = 1;
  return io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(data), static_cast<int>(size),
                                        pixels, &config, kRanges);
}

}  // namespace

void load_fonts(ImGuiIO& io) {
  baked().clear();
  io.Fonts->Clear();
  // The body font first: the toolkit's default is the atlas's first font.
  std::vector<float> sizes = theme_sizes();
  // stable_partition moves the body size to the front and keeps the rest ascending: {12, 14, 18}
  // with body 14 becomes {14, 12, 18}. So front() below is the regular body face.
  std::stable_partition(sizes.begin(), sizes.end(), [](float s) { return s == theme().body_size; });
  for (float size : sizes) {
    baked().push_back({size, false, add(io, qm_font_sans, qm_font_sans_size, size)});
    baked().push_back({size, true, add(io, qm_font_sans_bold, qm_font_sans_bold_size, size)});
  }
  // front() needs at least one entry; the theme list always has 22 values, so at least one size
  // survives deduplication.
  io.FontDefault = baked().front().font;
}

ImFont* font(float size, bool strong) {
  ImFont* best = nullptr;
  float distance = 0;
  for (const Baked& b : baked()) {
    if (b.strong != strong) continue;
    const float d = std::fabs(b.size - size);
    // Only a strictly smaller distance replaces the choice, so on a tie the entry baked earlier
    // wins.
    if (!best || d < distance) {
      best = b.font;
      distance = d;
    }
  }
  return best ? best : ImGui::GetFont();
}

FontScope::FontScope(float size, bool strong) { ImGui::PushFont(font(size, strong)); }
FontScope::~FontScope() { ImGui::PopFont(); }

}  // namespace ui
