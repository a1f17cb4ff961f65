/*
 * Hands out the two embedded program icons as spans over their PNG bytes, and decodes any PNG held
 * in memory into an owned 8-bit RGBA buffer with stb_image.
 */
#include "ui/pictures.h"

#include <stb_image.h>

#include <climits>
#include <cstddef>

extern const unsigned char qm_icon_256[];
extern const std::size_t qm_icon_256_size;
extern const unsigned char qm_icon_64[];
extern const std::size_t qm_icon_64_size;

namespace ui {

std::span<const std::uint8_t> icon_256_png() { return {qm_icon_256, qm_icon_256_size}; }
std::span<const std::uint8_t> icon_64_png() { return {qm_icon_64, qm_icon_64_size}; }

std::optional<Pixels> decode_png(std::span<const std::uint8_t> png) {
  // stb_image takes the length as an int, so input longer than INT_MAX is refused before the cast,
  // and empty input is refused outright.
  if (png.empty() || png.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  int w = 0, h = 0, channels = 0;
  stbi_uc* data =
      stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 4);
  if (!data) return std::nullopt;
  // The pixels are copied into the owned vector (w * h * 4 bytes, computed in size_t) so that
  // stb's buffer can be freed on the next line.
  Pixels pixels{w, h, std::vector<std::uint8_t>(data, data + static_cast<std::size_t>(w) * h * 4)};
  stbi_image_free(data);
  return pixels;
}

}  // namespace ui
