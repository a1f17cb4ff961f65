// Trojan UDP packets off the tunnel's stream, read the way the Trojan leg
// reads them: exactly as many bytes as the reader asks for, packet after
// packet, until it has no more or a packet is malformed.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "udp_framing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kLongestPacket = 1 + 1 + 255 + 2 + 2 + 2 + 0xFFFF;
  std::span<const std::uint8_t> rest(data, size);
  for (;;) {
    std::size_t have = 0;
    udp::TrojanStep step = udp::read_trojan_packet(rest.first(have));
    while (const auto* need = std::get_if<udp::TrojanNeed>(&step)) {
      // Every request for more must make progress and stay bounded.
      if (need->total <= have || need->total > kLongestPacket) __builtin_trap();
      if (need->total > rest.size()) return 0;
      have = need->total;
      step = udp::read_trojan_packet(rest.first(have));
    }
    const auto* packet = std::get_if<udp::TrojanPacket>(&step);
    if (!packet) return 0;
    if (packet->length != have || packet->framed.payload_offset + packet->framed.payload_size != have)
      __builtin_trap();
    rest = rest.subspan(packet->length);
  }
}
