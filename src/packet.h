#pragma once
// IPv4 TCP and UDP packets as the interception engine handles them: the
// well-formedness checks, the fields it reads, the reflection rewrites that
// turn a connection towards the local relay and back, and the reply packet of
// a DNS answer given locally. Packets are outside bytes: nothing here reads or
// writes past the span it is given.
//
// Addresses are 32-bit values in network byte order (the four bytes as they
// stand on the wire, copied into the integer); ports are in host order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace packet {

inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpAck = 0x10;

// Private, loopback, link-local, shared, multicast, 0.0.0.0 and the broadcast
// address: never redirected or tracked. Substitute addresses are not local.
bool is_local_or_special(std::uint32_t addr);

// A well-formed IPv4 TCP packet: at least 20 bytes, version 4, header length
// from 20 to the packet's length, protocol 6, room for a TCP header whose data
// offset is at least 5 and lies within the packet.
struct Ipv4Tcp {
  std::size_t header = 0;  // IPv4 header length; the TCP header starts here
  std::uint32_t src_addr = 0;
  std::uint32_t dst_addr = 0;
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::uint8_t flags = 0;  // TCP flag byte

  bool syn_without_ack() const { return (flags & (kTcpSyn | kTcpAck)) == kTcpSyn; }
  bool has_ack() const { return (flags & kTcpAck) != 0; }
};

std::optional<Ipv4Tcp> parse_ipv4_tcp(std::span<const std::uint8_t> packet);

// Whether an IPv4 packet is whole: no fragment (more-fragments bit clear,
// offset 0) and not cut short (its total length is what the bytes hold).
// Only a whole packet may be rewritten; anything else passes as it came.
bool is_whole_ipv4(std::span<const std::uint8_t> packet);

// A well-formed IPv4 UDP packet: at least 20 bytes, version 4, header length
// from 20 to the packet's length, protocol 17, room for the 8-byte UDP header.
struct Ipv4Udp {
  std::size_t header = 0;  // IPv4 header length; the UDP header starts here
  std::uint32_t src_addr = 0;
  std::uint32_t dst_addr = 0;
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::uint16_t length = 0;  // the UDP length field as sent
};

std::optional<Ipv4Udp> parse_ipv4_udp(std::span<const std::uint8_t> packet);

// The datagram's payload: from the end of the UDP header to the smaller of the
// packet's end and the UDP length field; nothing when that field is below 8.
std::optional<std::span<const std::uint8_t>> udp_payload(std::span<const std::uint8_t> packet,
                                                         const Ipv4Udp& udp);

// Client packet S:p -> D:q, rewritten as D:p -> S:relay_port, so that it
// arrives at the relay as if from the real server. `tcp` is the packet's
// parse; false (and nothing changed) when it does not fit the bytes. The IP
// and TCP checksums stay right when they were right.
bool to_relay(std::span<std::uint8_t> packet, const Ipv4Tcp& tcp, std::uint16_t relay_port);

// Relay reply C:relay -> S:p, rewritten as S:server_port -> C:p, so that the
// client sees the server it asked for. As `to_relay` otherwise.
bool from_relay(std::span<std::uint8_t> packet, const Ipv4Tcp& tcp, std::uint16_t server_port);

// The same two rewrites for a UDP datagram: S:p -> D:q becomes D:p ->
// S:relay_port, and the relay's answer C:relay -> S:p becomes S:server_port
// -> C:p. A datagram sent without a checksum (0) stays without one.
bool to_relay(std::span<std::uint8_t> packet, const Ipv4Udp& udp, std::uint16_t relay_port);
bool from_relay(std::span<std::uint8_t> packet, const Ipv4Udp& udp, std::uint16_t server_port);

// The reply to a DNS query packet carrying `answer`: the query's IPv4 header
// (options too) with total length H + 8 + N and the addresses swapped, a UDP
// header with the ports swapped, length 8 + N and checksum 0, then the answer.
// The IP header checksum is left as it was; both are for the driver to fill.
// Empty when `udp` does not fit the query or the reply would pass 65535 bytes.
std::vector<std::uint8_t> dns_reply(std::span<const std::uint8_t> query, const Ipv4Udp& udp,
                                    std::span<const std::uint8_t> answer);

// The TCP source port of an IPv6 packet that carries TCP right after its
// fixed header (next header 6) and is at least 44 bytes long; else nothing.
std::optional<std::uint16_t> ipv6_tcp_source_port(std::span<const std::uint8_t> packet);

}  // namespace packet
