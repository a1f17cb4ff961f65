#include "packet.h"

#include <algorithm>
#include <bit>

#include "byte_reader.h"

namespace packet {

namespace {

constexpr std::size_t kIpv4MinHeader = 20;
constexpr std::size_t kTcpMinHeader = 20;
constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kIpv6Header = 40;
constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::size_t kMaxIpv4Packet = 65535;

// Offsets within the headers.
constexpr std::size_t kIpTotalLength = 2;
constexpr std::size_t kIpSource = 12;
constexpr std::size_t kIpDestination = 16;
constexpr std::size_t kTcpSourcePort = 0;
constexpr std::size_t kTcpDestinationPort = 2;
constexpr std::size_t kTcpChecksum = 16;
constexpr std::size_t kUdpLength = 4;
constexpr std::size_t kUdpChecksum = 6;

std::uint32_t swap_bytes(std::uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

// An address as it stands at `at`, in network byte order.
std::uint32_t address_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  ByteReader r(bytes, at);
  return host_to_network(r.u32be().value_or(0));
}

void put16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t v) {
  bytes[at] = static_cast<std::uint8_t>(v >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(v);
}

std::uint16_t get16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// The IPv4 header length when the packet starts with a usable IPv4 header of
// `protocol` followed by at least `transport` bytes.
std::optional<std::size_t> ipv4_header(std::span<const std::uint8_t> packet, std::uint8_t protocol,
                                       std::size_t transport) {
  ByteReader r(packet);
  const auto first = r.u8();
  if (!first || packet.size() < kIpv4MinHeader || (*first >> 4) != 4) return std::nullopt;
  const std::size_t header = static_cast<std::size_t>(*first & 0x0F) * 4;
  if (header < kIpv4MinHeader || header > packet.size()) return std::nullopt;
  if (packet[9] != protocol) return std::nullopt;
  if (packet.size() < header + transport) return std::nullopt;
  return header;
}

// Swaps the IPv4 addresses and sets the 16-bit TCP port field at `port_at`
// (relative to the TCP header), keeping the TCP checksum right: swapping the
// addresses leaves every sum as it was, and the port change is folded in as
// one 16-bit word replaced (RFC 1624).
bool reflect(std::span<std::uint8_t> packet, const Ipv4Tcp& tcp, std::size_t port_at, std::uint16_t port) {
  if (tcp.header < kIpv4MinHeader || packet.size() < tcp.header + kTcpMinHeader) return false;
  std::swap_ranges(packet.begin() + kIpSource, packet.begin() + kIpSource + 4, packet.begin() + kIpDestination);
  const std::size_t field = tcp.header + port_at;
  const std::uint16_t old_port = get16(packet, field);
  put16(packet, field, port);
  const std::size_t sum_at = tcp.header + kTcpChecksum;
  std::uint32_t sum = static_cast<std::uint16_t>(~get16(packet, sum_at));
  sum += static_cast<std::uint16_t>(~old_port);
  sum += port;
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  put16(packet, sum_at, static_cast<std::uint16_t>(~sum));
  return true;
}

}  // namespace

std::uint32_t network_to_host(std::uint32_t addr) {
  return std::endian::native == std::endian::little ? swap_bytes(addr) : addr;
}

std::uint32_t host_to_network(std::uint32_t addr) { return network_to_host(addr); }

bool is_local_or_special(std::uint32_t addr) {
  const std::uint32_t a = network_to_host(addr);
  const auto in = [a](std::uint32_t network, int bits) { return (a >> (32 - bits)) == (network >> (32 - bits)); };
  const std::uint32_t first = a >> 24;
  if (first == 10 || first == 127) return true;
  if (in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xA9FE0000, 16) || in(0x64400000, 10)) return true;
  if (first >= 224 && first <= 239) return true;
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
  r.skip(8);  // sequence and acknowledgement numbers
  const std::size_t data_offset = static_cast<std::size_t>(r.u8().value_or(0) >> 4);
  tcp.flags = r.u8().value_or(0);
  if (data_offset < 5 || packet.size() < *header + data_offset * 4) return std::nullopt;
  tcp.src_addr = address_at(packet, kIpSource);
  tcp.dst_addr = address_at(packet, kIpDestination);
  return tcp;
}

bool is_whole_ipv4(std::span<const std::uint8_t> packet) {
  ByteReader r(packet);
  r.skip(2);
  const auto total = r.u16be();
  r.skip(2);  // identification
  const auto fragment = r.u16be();
  constexpr std::uint16_t kMoreFragments = 0x2000, kOffsetMask = 0x1FFF;
  return total && fragment && *total == packet.size() && (*fragment & (kMoreFragments | kOffsetMask)) == 0;
}

std::optional<Ipv4Udp> parse_ipv4_udp(std::span<const std::uint8_t> packet) {
  const auto header = ipv4_header(packet, kProtoUdp, kUdpHeader);
  if (!header) return std::nullopt;
  ByteReader r(packet, *header);
  Ipv4Udp udp;
  udp.header = *header;
  udp.src_port = r.u16be().value_or(0);
  udp.dst_port = r.u16be().value_or(0);
  udp.length = r.u16be().value_or(0);
  udp.src_addr = address_at(packet, kIpSource);
  udp.dst_addr = address_at(packet, kIpDestination);
  return udp;
}

std::optional<std::span<const std::uint8_t>> udp_payload(std::span<const std::uint8_t> packet,
                                                         const Ipv4Udp& udp) {
  if (udp.length < kUdpHeader) return std::nullopt;
  const std::size_t begin = udp.header + kUdpHeader;
  const std::size_t end = std::min(packet.size(), udp.header + udp.length);
  if (begin > end) return std::nullopt;
  return packet.subspan(begin, end - begin);
}

bool to_relay(std::span<std::uint8_t> packet, const Ipv4Tcp& tcp, std::uint16_t relay_port) {
  return reflect(packet, tcp, kTcpDestinationPort, relay_port);
}

bool from_relay(std::span<std::uint8_t> packet, const Ipv4Tcp& tcp, std::uint16_t server_port) {
  return reflect(packet, tcp, kTcpSourcePort, server_port);
}

std::vector<std::uint8_t> dns_reply(std::span<const std::uint8_t> query, const Ipv4Udp& udp,
                                    std::span<const std::uint8_t> answer) {
  const std::size_t h = udp.header;
  if (h < kIpv4MinHeader || query.size() < h + kUdpHeader) return {};
  const std::size_t total = h + kUdpHeader + answer.size();
  if (total > kMaxIpv4Packet) return {};
  std::vector<std::uint8_t> reply(total);
  std::copy_n(query.begin(), h, reply.begin());
  put16(reply, kIpTotalLength, static_cast<std::uint16_t>(total));
  std::copy_n(query.begin() + kIpDestination, 4, reply.begin() + kIpSource);
  std::copy_n(query.begin() + kIpSource, 4, reply.begin() + kIpDestination);
  put16(reply, h, udp.dst_port);
  put16(reply, h + 2, udp.src_port);
  put16(reply, h + kUdpLength, static_cast<std::uint16_t>(kUdpHeader + answer.size()));
  put16(reply, h + kUdpChecksum, 0);
  std::copy(answer.begin(), answer.end(), reply.begin() + static_cast<std::ptrdiff_t>(h + kUdpHeader));
  return reply;
}

std::optional<std::uint16_t> ipv6_tcp_source_port(std::span<const std::uint8_t> packet) {
  if (packet.size() < kIpv6Header + 4 || packet[6] != kProtoTcp) return std::nullopt;
  return get16(packet, kIpv6Header);
}

}  // namespace packet
