// The update answer's road: the manifest split and decoded, its signature
// checked, and a payload's offer tests. The key is fixed so that the first
// half of the input reaches verification; the second part of the input is
// also read as a payload directly, so the offer tests see every shape.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updates.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)updates::verify_manifest(text, "kJ0i5K3albGc1xTYpEQdOo/R7hsuP8n7yySsm5Gdt/c=");
  (void)updates::decode_base64(text);
  (void)updates::decode_base64url(text);
  (void)updates::compare_versions(text, "1.1.0");
  const auto payload = nlohmann::json::parse(text, nullptr, false);
  if (!payload.is_discarded()) (void)updates::offer_of(payload, "https://ostvalen.com/download/");
  return 0;
}
