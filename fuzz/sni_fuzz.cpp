// The first bytes of a connection, as the relay hands them to the sniffer:
// the whole input, and the input cut in two as two reads would give it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "sni.h"

namespace {

void check(std::span<const std::uint8_t> bytes) {
  const sni::Answer answer = sni::parse(bytes);
  if (const auto* host = std::get_if<sni::Host>(&answer)) {
    if (host->name.empty()) __builtin_trap();
    for (char c : host->name)
      if (c >= 'A' && c <= 'Z') __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> all(data, size);
  check(all);
  if (size > 0) check(all.first(size / 2));
  return 0;
}
