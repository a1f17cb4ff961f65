#pragma once
// The built-in pictures: the program icon at 256 x 256 (window icon and
// logo) and at 64 x 64 (tray), as PNG bytes and decoded to RGBA.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ui {

struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // rows top first, 4 bytes a pixel
};

std::span<const std::uint8_t> icon_256_png();
std::span<const std::uint8_t> icon_64_png();

// 8-bit RGBA pixels of a PNG; nothing when it does not decode.
std::optional<Pixels> decode_png(std::span<const std::uint8_t> png);

}  // namespace ui
