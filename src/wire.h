#pragma once
// Where the fields of the IPv4, IPv6, TCP and UDP headers stand, in bytes
// from the start of their header, and the header sizes: the names the packet
// and checksum code read and rewrite packets by.

#include <cstddef>
#include <cstdint>

namespace wire {

inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;

// IPv4.
inline constexpr std::size_t kIpv4MinHeader = 20;
inline constexpr std::size_t kIpv4MaxPacket = 65535;
inline constexpr std::size_t kIpv4TotalLength = 2;
inline constexpr std::size_t kIpv4Fragment = 6;                // flags and fragment offset
inline constexpr std::uint16_t kIpv4FragmentMask = 0x3FFF;     // more-fragments bit and offset
inline constexpr std::size_t kIpv4Protocol = 9;
inline constexpr std::size_t kIpv4Checksum = 10;
inline constexpr std::size_t kIpv4Source = 12;
inline constexpr std::size_t kIpv4Destination = 16;
inline constexpr std::size_t kIpv4AddressBytes = 4;

// The first byte of an IP header: the version above, the IPv4 header length
// in 32-bit words below.
constexpr int version_of(std::uint8_t first) { return first >> 4; }
constexpr std::size_t ipv4_header_length(std::uint8_t first) { return static_cast<std::size_t>(first & 0x0F) * 4; }

// IPv6.
inline constexpr std::size_t kIpv6Header = 40;
inline constexpr std::size_t kIpv6PayloadLength = 4;
inline constexpr std::size_t kIpv6NextHeader = 6;
inline constexpr std::size_t kIpv6Source = 8;
inline constexpr std::size_t kIpv6AddressesBytes = 32;  // source and destination
// Extension headers stepped over on the way to the transport header.
inline constexpr std::uint8_t kIpv6HopByHop = 0;
inline constexpr std::uint8_t kIpv6Routing = 43;
inline constexpr std::uint8_t kIpv6DestinationOptions = 60;

// TCP.
inline constexpr std::size_t kTcpMinHeader = 20;
inline constexpr std::size_t kTcpSourcePort = 0;
inline constexpr std::size_t kTcpDestinationPort = 2;
inline constexpr std::size_t kTcpDataOffset = 12;  // header length in 32-bit words, upper four bits
inline constexpr std::size_t kTcpFlags = 13;
inline constexpr std::size_t kTcpChecksum = 16;

// UDP.
inline constexpr std::size_t kUdpHeader = 8;
inline constexpr std::size_t kUdpSourcePort = 0;
inline constexpr std::size_t kUdpDestinationPort = 2;
inline constexpr std::size_t kUdpLength = 4;
inline constexpr std::size_t kUdpChecksum = 6;

}  // namespace wire
