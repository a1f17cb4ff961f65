#include "checksum.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <optional>

#include "byte_order.h"
#include "wire.h"

namespace checksum {

namespace {

using namespace wire;

// Where the parts of a packet lie. `proto` is 0 when no transport header can
// be reached (a fragment, an unknown extension header).
struct Layout {
  bool v4 = false;
  std::size_t ip_header = 0;  // IPv4 header length
  std::size_t end = 0;        // end of the IP packet within the bytes
  std::uint8_t proto = 0;
  std::size_t l4 = 0;              // transport header offset
  std::uint32_t address_sum = 0;  // source and destination words of the pseudo-header
};

// Every packet the capture thread rewrites is summed whole, so the bulk goes
// 32 bits at a time in the machine's byte order into a 64-bit sum; the
// one's-complement sum comes out byte-swapped at worst (RFC 1071, 2.B), which
// one swap at the end undoes.
std::uint32_t add_words(std::span<const std::uint8_t> bytes, std::uint32_t sum) {
  std::uint64_t wide = 0;
  std::size_t i = 0;
  for (; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t word;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    wide += word;
  }
  while (wide >> 16) wide = (wide & 0xFFFF) + (wide >> 16);
  auto folded = static_cast<std::uint16_t>(wide);
  if constexpr (std::endian::native == std::endian::little)
    folded = static_cast<std::uint16_t>(folded << 8 | folded >> 8);
  sum += folded;
  for (; i + 1 < bytes.size(); i += 2) sum += byte_order::load_be16(bytes, i);
  if (i < bytes.size()) sum += static_cast<std::uint32_t>(bytes[i]) << 8;
  // Fold now and then so long packets cannot overflow the 32-bit sum.
  return (sum & 0xFFFF) + (sum >> 16);
}

std::optional<Layout> parse(std::span<const std::uint8_t> p) {
  Layout l;
  if (p.empty()) return std::nullopt;
  const int version = version_of(p[0]);
  if (version == 4) {
    if (p.size() < kIpv4MinHeader) return std::nullopt;
    const std::size_t header = ipv4_header_length(p[0]);
    const std::size_t total = byte_order::load_be16(p, kIpv4TotalLength);
    if (header < kIpv4MinHeader || header > p.size() || total < header || total > p.size()) return std::nullopt;
    l.v4 = true;
    l.ip_header = header;
    l.end = total;
    l.l4 = header;
    const bool fragment = (byte_order::load_be16(p, kIpv4Fragment) & kIpv4FragmentMask) != 0;
    l.proto = fragment ? 0 : p[kIpv4Protocol];
    l.address_sum = add_words(p.subspan(kIpv4Source, 2 * kIpv4AddressBytes), 0);
    return l;
  }
  if (version == 6) {
    if (p.size() < kIpv6Header) return std::nullopt;
    const std::size_t total = kIpv6Header + byte_order::load_be16(p, kIpv6PayloadLength);
    if (total > p.size()) return std::nullopt;
    l.end = total;
    l.address_sum = add_words(p.subspan(kIpv6Source, kIpv6AddressesBytes), 0);
    std::uint8_t next = p[kIpv6NextHeader];
    std::size_t at = kIpv6Header;
    // Hop-by-hop, routing and destination options headers: step over them.
    while (next == kIpv6HopByHop || next == kIpv6Routing || next == kIpv6DestinationOptions) {
      if (at + 2 > total) return l;
      const std::size_t len = (static_cast<std::size_t>(p[at + 1]) + 1) * 8;
      if (at + len > total) return l;
      next = p[at];
      at += len;
    }
    l.proto = next;
    l.l4 = at;
    return l;
  }
  return std::nullopt;
}

// Checksum of the transport segment [l4, l4 + length) with its pseudo-header.
std::uint16_t transport_sum(std::span<const std::uint8_t> p, const Layout& l, std::size_t length) {
  std::uint32_t sum = l.address_sum + l.proto;
  sum += static_cast<std::uint32_t>(length >> 16) + static_cast<std::uint32_t>(length & 0xFFFF);
  return internet(p.subspan(l.l4, length), sum);
}

// Length of the checksummed transport segment, or nothing when it is short.
std::optional<std::size_t> segment_length(std::span<const std::uint8_t> p, const Layout& l) {
  const std::size_t available = l.end - l.l4;
  if (l.proto == kProtoTcp) {
    if (available < kTcpMinHeader) return std::nullopt;
    return available;
  }
  if (l.proto == kProtoUdp) {
    if (available < kUdpHeader) return std::nullopt;
    const std::size_t length = byte_order::load_be16(p, l.l4 + kUdpLength);
    if (length < kUdpHeader || length > available) return std::nullopt;
    return length;
  }
  return std::nullopt;
}

}  // namespace

std::uint16_t internet(std::span<const std::uint8_t> bytes, std::uint32_t start) {
  std::uint32_t sum = add_words(bytes, start);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

Which fill(std::span<std::uint8_t> packet, Which which) {
  Which done;
  const auto layout = parse(packet);
  if (!layout) return done;
  const Layout& l = *layout;
  if (l.v4 && which.ip) {
    byte_order::store_be16(packet, kIpv4Checksum, 0);
    byte_order::store_be16(packet, kIpv4Checksum, internet(packet.first(l.ip_header)));
    done.ip = true;
  }
  const bool wanted = (l.proto == kProtoTcp && which.tcp) || (l.proto == kProtoUdp && which.udp);
  if (!wanted) return done;
  const auto length = segment_length(packet, l);
  if (!length) return done;
  const std::size_t field = l.l4 + (l.proto == kProtoTcp ? kTcpChecksum : kUdpChecksum);
  byte_order::store_be16(packet, field, 0);
  std::uint16_t sum = transport_sum(packet, l, *length);
  if (l.proto == kProtoUdp) {
    if (sum == 0) sum = 0xFFFF;  // 0 on the wire means "no checksum"
    done.udp = true;
  } else {
    done.tcp = true;
  }
  byte_order::store_be16(packet, field, sum);
  return done;
}

Which verify(std::span<const std::uint8_t> packet) {
  Which right;
  const auto layout = parse(packet);
  if (!layout) return right;
  const Layout& l = *layout;
  if (l.v4) right.ip = internet(packet.first(l.ip_header)) == 0;
  const auto length = segment_length(packet, l);
  if (!length) return right;
  if (l.proto == kProtoTcp) {
    right.tcp = transport_sum(packet, l, *length) == 0;
  } else {
    const bool absent = l.v4 && byte_order::load_be16(packet, l.l4 + kUdpChecksum) == 0;
    right.udp = absent || transport_sum(packet, l, *length) == 0;
  }
  return right;
}

}  // namespace checksum
