#pragma once
// The two ways an outbound frames a datagram: the SOCKS5 UDP request header
// (RFC 1928 section 7) in front of each datagram, and Trojan's UDP packet
// (address, port, length, CRLF, payload) one after another on the tunnel's
// stream. Pure functions on bytes, so that the fuzz build needs no Asio.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace udp {

// An address as the framings carry it: a name, an IPv4 address (host byte
// order) or an IPv6 address written out; with a port.
struct Peer {
  std::variant<std::string, std::uint32_t> host;
  std::uint16_t port = 0;
  bool operator==(const Peer&) const = default;
};

// The most a UDP datagram over IPv4 carries.
inline constexpr std::size_t kMaxPayload = 65507;

// Appends the SOCKS5 address form (type, address, port). False, with nothing
// appended, for a name longer than 255 bytes or an empty one.
bool append_address(std::vector<std::uint8_t>& out, const Peer& peer);

// The SOCKS5 UDP datagram: two reserved bytes, fragment 0, the address, the
// payload. Nothing when the address cannot be written or the whole would not
// fit in one datagram.
std::optional<std::vector<std::uint8_t>> socks5_datagram(const Peer& to, std::span<const std::uint8_t> payload);
// The same appended to `out`; false, with `out` as it was, where the above
// gives nothing. A reused buffer spares an allocation per datagram.
bool append_socks5_datagram(std::vector<std::uint8_t>& out, const Peer& to, std::span<const std::uint8_t> payload);

// Where the payload of a framed datagram starts and who sent it.
struct Framed {
  Peer peer;
  std::size_t payload_offset = 0;
  std::size_t payload_size = 0;
};

// A datagram from the proxy's relay: nothing when it is malformed (short,
// unknown address type) or a fragment, which we never ask for.
std::optional<Framed> parse_socks5_datagram(std::span<const std::uint8_t> bytes);

// Trojan's UDP packet. Nothing when the address cannot be written or the
// payload is longer than its two-byte length field.
std::optional<std::vector<std::uint8_t>> trojan_packet(const Peer& to, std::span<const std::uint8_t> payload);
// The same appended to `out` (packets go one after another); false, with
// `out` as it was, where the above gives nothing.
bool append_trojan_packet(std::vector<std::uint8_t>& out, const Peer& to, std::span<const std::uint8_t> payload);

// Reading Trojan UDP packets off the tunnel's stream, one at a time.
struct TrojanNeed {
  std::size_t total;  // read until this many bytes are there
};
struct TrojanPacket {
  Framed framed;
  std::size_t length;  // the whole packet; the next one starts here
};
struct TrojanMalformed {};
using TrojanStep = std::variant<TrojanNeed, TrojanPacket, TrojanMalformed>;

// Given the bytes read so far (a packet starts at their beginning), says how
// many it must have in all or what the first packet is. Never reads past the
// end; a malformed packet leaves the stream with no way to find the next one.
TrojanStep read_trojan_packet(std::span<const std::uint8_t> bytes);

}  // namespace udp
