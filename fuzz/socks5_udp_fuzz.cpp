// A datagram from a proxy's UDP relay, read as the SOCKS5 leg reads it; what
// it finds must lie within the datagram and frame back to the same header.
#include <cstddef>
#include <cstdint>
#include <span>

#include "udp_framing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> all(data, size);
  const auto framed = udp::parse_socks5_datagram(all);
  if (!framed) return 0;
  if (framed->payload_offset > size || framed->payload_offset + framed->payload_size != size) __builtin_trap();
  // An IPv6 sender comes back as text, which frames as a name; the others frame as they came.
  if (data[3] != 4 && size <= udp::kMaxPayload) {
    const auto again = udp::socks5_datagram(framed->peer, all.subspan(framed->payload_offset));
    if (!again || again->size() != size) __builtin_trap();
  }
  return 0;
}
