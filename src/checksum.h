#pragma once
// Internet checksums (RFC 1071) of IPv4 and IPv6 packets: the IPv4 header
// checksum and the TCP and UDP checksums with their pseudo-headers. Used
// wherever a packet is rewritten before it is sent on, and by the packet
// driver stand-in. Packets are outside bytes: every read is bounds-checked.

#include <cstdint>
#include <span>

namespace checksum {

// Which of a packet's checksums are meant (to compute, or found right).
struct Which {
  bool ip = false;
  bool tcp = false;
  bool udp = false;
};

// One's-complement checksum of `bytes` (odd length padded with a zero byte),
// continuing from the 32-bit partial sum `start`.
std::uint16_t internet(std::span<const std::uint8_t> bytes, std::uint32_t start = 0);

// Recomputes in place the checksums named in `which` that the packet has:
// the IPv4 header checksum, and the TCP or UDP checksum of an unfragmented
// IPv4 packet or of an IPv6 packet (hop-by-hop, routing and destination
// options headers are stepped over). Returns what it wrote. Nothing is written
// when the IP header is not well-formed (lengths beyond the bytes); the
// transport checksum is left alone for a fragment, a TCP header shorter than
// 20 bytes, or a UDP length outside 8 to the bytes present.
Which fill(std::span<std::uint8_t> packet, Which which = {true, true, true});

// Which of the packet's checksums are present and right. A UDP checksum of 0
// over IPv4 (none sent) counts as right.
Which verify(std::span<const std::uint8_t> packet);

}  // namespace checksum
