#pragma once
// Bulk test data that no protocol would mistake for anything: xorshift32
// bytes, the same for the same seed.

#include <cstddef>
#include <cstdint>
#include <string>

namespace test_bytes {

inline std::string pseudo_random(std::size_t n, std::uint32_t seed = 2463534242u) {
  std::string s(n, '\0');
  std::uint32_t x = seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace test_bytes
