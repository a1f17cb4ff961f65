// Any bytes as config.json: parsing never crashes, and whatever parses
// survives a save and a reload unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_config_text(text, "config.json");
  if (!parsed) return 0;
  const auto saved = config_to_text(*parsed);
  if (!saved) std::abort();  // parsed texts are UTF-8, so they always serialise
  const auto reparsed = parse_config_text(*saved, "config.json");
  if (!reparsed || !(*reparsed == *parsed)) std::abort();
  const auto resaved = config_to_text(*reparsed);
  if (!resaved || *resaved != *saved) std::abort();
  return 0;
}
