// parse_answers on arbitrary bytes: no read past the end, no endless pointer
// chase, names within 253 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto answers = dns::parse_answers(std::span<const std::uint8_t>(data, size));
  for (const auto& a : answers)
    if (a.name.size() > 253) std::abort();
  return 0;
}
