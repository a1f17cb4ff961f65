/*
 * Converts IPv4 addresses between strict dotted text and 32-bit integers, and swaps between host
 * and network byte order. parse builds the value one part at a time by shifting left eight bits,
 * so the first part ends in the top byte. dotted reads the parts back from bit 24 down.
 */
#include "ipv4.h"

#include <bit>

namespace ipv4 {

namespace {
// Longest dotted text: four three-digit parts and three dots.
constexpr std::size_t kMaxText = 15;
constexpr std::uint32_t kMaxPart = 255;
}  // namespace

std::optional<std::uint32_t> parse(std::string_view text) {
  if (text.empty() || text.size() > kMaxText) return std::nullopt;
  std::uint32_t addr = 0;
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    std::uint32_t value = 0;
    // At most three digits are read per part, so "1234" stops after "123" and then fails the dot
    // or end check.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    // An empty part, a part above 255 and a leading zero are refused: "08" fails, a lone "0"
    // passes.
    if (digits == 0 || value > kMaxPart || (digits > 1 && text[start] == '0')) return std::nullopt;
    addr = (addr << 8) | value;
  }
  if (pos != text.size()) return std::nullopt;
  return addr;
}

std::uint32_t to_host(std::uint32_t network_order) {
  if constexpr (std::endian::native == std::endian::big) return network_order;
  const std::uint32_t v = network_order;
  return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

std::uint32_t to_network(std::uint32_t host_order) { return to_host(host_order); }

std::string dotted(std::uint32_t host_order) {
  std::string out;
  out.reserve(kMaxText);
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((host_order >> shift) & 0xFF);
    if (shift > 0) out.push_back('.');
  }
  return out;
}

std::string dotted_network(std::uint32_t network_order) { return dotted(to_host(network_order)); }

}  // namespace ipv4
