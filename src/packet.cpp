/*
 * Reads IPv4 TCP and UDP headers out of raw packet bytes and rewrites them in place. ipv4_header
 * is the shared gate for both parsers: it checks version, header length, protocol and room for the
 * transport header, and the length it returns is the offset that every later read and write uses.
 * The parsed structs then feed the to_relay and from_relay pairs, which all go through reflect,
 * and dns_reply, which builds a new packet from the query. Reads go through ByteReader, and any
 * value it cannot supply falls back to 0 through value_or.
 */
#include "packet.h"

#include <algorithm>

#include "byte_order.h"
#include "byte_reader.h"
#include "ipv4.h"
#include "wire.h"

namespace packet {

namespace {

using namespace wire;

// The 4-byte sequence and 4-byte acknowledgement numbers, skipped to reach the data-offset byte.
constexpr std::size_t kTcpSequenceAndAck = 8;
// The data offset counts 4-byte words, so the minimum header is compared in those units.
constexpr std::size_t kTcpMinDataOffset = kTcpMinHeader / 4;

// An address as it stands at `at`, in network byte order.
std::uint32_t address_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  ByteReader r(bytes, at);
  // A span too short for four bytes gives 0, and to_network(0) stays 0.
  return ipv4::to_network(r.u32be().value_or(0));
}

// The IPv4 header length when the packet starts with a usable IPv4 header of
// `protocol` followed by at least `transport` bytes.
std::optional<std::size_t> ipv4_header(std::span<const std::uint8_t> packet, std::uint8_t protocol,
                                       std::size_t transport) {
  ByteReader r(packet);
  const auto first = r.u8();
  // The size check lets the protocol byte be indexed directly below without going through the
  // reader.
  if (!first || packet.size() < kIpv4MinHeader || version_of(*first) != 4) return std::nullopt;
  const std::size_t header = ipv4_header_length(*first);
  if (header < kIpv4MinHeader || header > packet.size()) return std::nullopt;
  if (packet[kIpv4Protocol] != protocol) return std::nullopt;
  // The whole transport header must fit. For example, a 20-byte IPv4 header with TCP needs at
  // least 40 bytes.
  if (packet.size() < header + transport) return std::nullopt;
  return header;
}

// Swaps the IPv4 addresses and sets the 16-bit port field at `port_at`
// (relative to the transport header at `header`), keeping the transport
// checksum at `sum_at` right: swapping the addresses leaves every sum as it
// was, and the port change is folded in as one 16-bit word replaced (RFC
// 1624). A UDP checksum of 0 means none was sent and stays 0; one that comes
// out 0 is sent as 0xFFFF.
bool reflect(std::span<std::uint8_t> packet, std::size_t header, std::size_t transport, std::size_t port_at,
             std::size_t sum_at, std::uint16_t port, bool udp) {
  // This repeats the parse's bounds check, because the parse may not match these bytes. Nothing is
  // written before it passes, so false leaves the packet untouched.
  if (header < kIpv4MinHeader || packet.size() < header + transport) return false;
  std::swap_ranges(packet.begin() + kIpv4Source, packet.begin() + kIpv4Source + kIpv4AddressBytes,
                   packet.begin() + kIpv4Destination);
  const std::size_t field = header + port_at;
  const std::uint16_t old_port = byte_order::load_be16(packet, field);
  byte_order::store_be16(packet, field, port);
  sum_at += header;
  const std::uint16_t old_sum = byte_order::load_be16(packet, sum_at);
  if (udp && old_sum == 0) return true;
  // Worked example: old sum 0x1234, old port 80 (0x0050), new port 8080 (0x1F90). 0xEDCB + 0xFFAF
  // + 0x1F90 = 0x20D0A, which folds to 0x0D0C and is stored as 0xF2F3.
  std::uint32_t sum = static_cast<std::uint16_t>(~old_sum);
  sum += static_cast<std::uint16_t>(~old_port);
  sum += port;
  sum = (sum & 0xFFFF) + (sum >> 16);
  // The first fold can carry again, as with 0x1FFFF to 0x10000, so a second fold is needed to
  // finish at 0x0001.
  sum = (sum & 0xFFFF) + (sum >> 16);
  std::uint16_t folded = static_cast<std::uint16_t>(~sum);
  if (udp && folded == 0) folded = 0xFFFF;
  byte_order::store_be16(packet, sum_at, folded);
  return true;
}

}  // namespace

bool is_local_or_special(std::uint32_t addr) {
  const std::uint32_t a = ipv4::to_host(addr);
  // Compares only the top `bits` bits. For example, 0xAC140101 >> 20 equals 0xAC100000 >> 20,
  // which is 0xAC1. The calls pass 10 to 16 bits, so the shift stays below 32.
  const auto in = [a](std::uint32_t network, int bits) { return (a >> (32 - bits)) == (network >> (32 - bits)); };
  const std::uint32_t first = a >> 24;
  if (first == 10 || first == 127) return true;
  // 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 100.64.0.0/10
  if (in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xA9FE0000, 16) || in(0x64400000, 10)) return true;
  if (first >= 224 && first <= 239) return true;
  // Only the exact all-zero and all-one addresses count here.
  return a == 0 || a == 0xFFFFFFFF;
}

std::optional<Ipv4Tcp> parse_ipv4_tcp(std::span<const std::uint8_t> packet) {
  const auto header = ipv4_header(packet, kProtoTcp, kTcpMinHeader);
  if (!header) return std::nullopt;
  ByteReader r(packet, *header);
  Ipv4Tcp tcp;
  tcp.header = *header;
  tcp.src_port = r.u16be().value_or(0);
  tcp.dst_port = r.u16be().value_or(0);
  r.skip(kTcpSequenceAndAck);
  // The data offset is the high nibble, and the flag byte follows it.
  const std::size_t data_offset = static_cast<std::size_t>(r.u8().value_or(0) >> 4);
  tcp.flags = r.u8().value_or(0);
  // Options must fit as well: an offset of 8 means a 32-byte TCP header, so the packet must hold
  // header + 32 bytes.
  if (data_offset < kTcpMinDataOffset || packet.size() < *header + data_offset * 4) return std::nullopt;
  tcp.src_addr = address_at(packet, kIpv4Source);
  tcp.dst_addr = address_at(packet, kIpv4Destination);
  return tcp;
}

bool is_whole_ipv4(std::span<const std::uint8_t> packet) {
  if (packet.size() < kIpv4Fragment + 2) return false;
  // The total length must equal the span exactly, so trailing bytes beyond it also make the packet
  // not whole. The version is not checked here.
  return byte_order::load_be16(packet, kIpv4TotalLength) == packet.size() &&
         (byte_order::load_be16(packet, kIpv4Fragment) & kIpv4FragmentMask) == 0;
}

std::optional<Ipv4Udp> parse_ipv4_udp(std::span<const std::uint8_t> packet) {
  const auto header = ipv4_header(packet, kProtoUdp, kUdpHeader);
  if (!header) return std::nullopt;
  ByteReader r(packet, *header);
  Ipv4Udp udp;
  udp.header = *header;
  udp.src_port = r.u16be().value_or(0);
  udp.dst_port = r.u16be().value_or(0);
  // Kept as sent, unchecked against the packet; udp_payload bounds it.
  udp.length = r.u16be().value_or(0);
  udp.src_addr = address_at(packet, kIpv4Source);
  udp.dst_addr = address_at(packet, kIpv4Destination);
  return udp;
}

std::optional<std::span<const std::uint8_t>> udp_payload(std::span<const std::uint8_t> packet,
                                                         const Ipv4Udp& udp) {
  if (udp.length < kUdpHeader) return std::nullopt;
  const std::size_t begin = udp.header + kUdpHeader;
  // Example: header 20, length 12, 40 bytes gives begin 28, end min(40, 32) = 32, a 4-byte
  // payload. A length of exactly 8 gives an empty span, not nothing.
  const std::size_t end = std::min(packet.size(), udp.header + udp.length);
  if (begin > end) return std::nullopt;
  return packet.subspan(begin, end - begin);
}

// Only the port field and the address bytes change; the TCP pair differs from the UDP pair in the
// field offsets and in the zero-checksum rule.
bool to_relay(std::span<std::uint8_t> packet, const Ipv4Tcp& tcp, std::uint16_t relay_port) {
  return reflect(packet, tcp.header, kTcpMinHeader, kTcpDestinationPort, kTcpChecksum, relay_port, false);
}

bool from_relay(std::span<std::uint8_t> packet, const Ipv4Tcp& tcp, std::uint16_t server_port) {
  return reflect(packet, tcp.header, kTcpMinHeader, kTcpSourcePort, kTcpChecksum, server_port, false);
}

bool to_relay(std::span<std::uint8_t> packet, const Ipv4Udp& udp, std::uint16_t relay_port) {
  return reflect(packet, udp.header, kUdpHeader, kUdpDestinationPort, kUdpChecksum, relay_port, true);
}

bool from_relay(std::span<std::uint8_t> packet, const Ipv4Udp& udp, std::uint16_t server_port) {
  return reflect(packet, udp.header, kUdpHeader, kUdpSourcePort, kUdpChecksum, server_port, true);
}

std::vector<std::uint8_t> dns_reply(std::span<const std::uint8_t> query, const Ipv4Udp& udp,
                                    std::span<const std::uint8_t> answer) {
  const std::size_t h = udp.header;
  // This guards the header copy and the address reads below, which index `query` directly.
  if (h < kIpv4MinHeader || query.size() < h + kUdpHeader) return {};
  const std::size_t total = h + kUdpHeader + answer.size();
  if (total > kIpv4MaxPacket) return {};
  std::vector<std::uint8_t> reply(total);
  std::copy_n(query.begin(), h, reply.begin());
  // The cast keeps every bit, because the check above keeps the total within 65535.
  byte_order::store_be16(reply, kIpv4TotalLength, static_cast<std::uint16_t>(total));
  // The addresses are copied from the query's bytes, not from `udp`, so they stay in wire order.
  std::copy_n(query.begin() + kIpv4Destination, kIpv4AddressBytes, reply.begin() + kIpv4Source);
  std::copy_n(query.begin() + kIpv4Source, kIpv4AddressBytes, reply.begin() + kIpv4Destination);
  byte_order::store_be16(reply, h + kUdpSourcePort, udp.dst_port);
  byte_order::store_be16(reply, h + kUdpDestinationPort, udp.src_port);
  byte_order::store_be16(reply, h + kUdpLength, static_cast<std::uint16_t>(kUdpHeader + answer.size()));
  byte_order::store_be16(reply, h + kUdpChecksum, 0);
  std::copy(answer.begin(), answer.end(), reply.begin() + static_cast<std::ptrdiff_t>(h + kUdpHeader));
  return reply;
}

std::optional<std::uint16_t> ipv6_tcp_source_port(std::span<const std::uint8_t> packet) {
  // Only a TCP header placed directly after the fixed 40-byte header is found; an extension header
  // changes the next-header byte and gives nothing.
  if (packet.size() < kIpv6Header + kTcpDestinationPort + 2 || packet[kIpv6NextHeader] != kProtoTcp)
    return std::nullopt;
  return byte_order::load_be16(packet, kIpv6Header + kTcpSourcePort);
}

}  // namespace packet
