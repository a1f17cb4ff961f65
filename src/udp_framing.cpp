/*
 * Encodes and decodes the two UDP framings as plain bytes. Both use the SOCKS5 address form: a
 * type byte, the address, then a big-endian port. A SOCKS5 datagram puts three bytes in front of
 * it, and a Trojan packet puts a two-byte length and CRLF after it. The helpers address_length and
 * read_address work as a pair: the caller first learns how many bytes the address spans, checks
 * that they are there, then reads it. The append functions leave the buffer as it was when they
 * refuse.
 */
#include "udp_framing.h"

#include <cstdio>

namespace udp {
namespace {

constexpr std::uint8_t kAddressIpv4 = 1;
constexpr std::uint8_t kAddressName = 3;
constexpr std::uint8_t kAddressIpv6 = 4;
constexpr std::size_t kMaxName = 255;
constexpr std::size_t kSocksHead = 3;  // RSV RSV FRAG
// In a Trojan packet, the two-byte payload length and the CR LF that follow the address.
constexpr std::size_t kTrojanLengthAndCrlf = 4;

void append_be16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Big-endian: the bytes 0x01 0xBB give 443.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// Each group is printed without leading zeros, and no run of zero groups is shortened, so the
// loopback address comes out as 0:0:0:0:0:0:0:1.
std::string ipv6_text(std::span<const std::uint8_t> b) {
  std::string text;
  for (std::size_t i = 0; i < 16; i += 2) {
    char group[6];
    std::snprintf(group, sizeof group, "%x", be16(b, i));
    if (i) text += ':';
    text += group;
  }
  return text;
}

// Bytes the address at `at` takes in all, type byte and port included; zero
// for an unknown type; may be more than is there.
std::size_t address_length(std::span<const std::uint8_t> b, std::size_t at) {
  switch (b[at]) {
    case kAddressIpv4: return 1 + 4 + 2;
    case kAddressIpv6: return 1 + 16 + 2;
    // A name takes the type, length, name and port bytes: a 5-byte name gives 1+1+5+2 = 9. While
    // the length byte has not arrived, 2 is returned, so the caller asks for that byte first.
    case kAddressName: return at + 1 < b.size() ? 1 + 1 + std::size_t{b[at + 1]} + 2 : 2;
    default: return 0;
  }
}

// The address at `at`, whose `address_length` bytes are all there.
std::optional<Peer> read_address(std::span<const std::uint8_t> b, std::size_t at, std::size_t length) {
  Peer peer;
  switch (b[at]) {
    case kAddressIpv4:
      peer.host = std::uint32_t{b[at + 1]} << 24 | std::uint32_t{b[at + 2]} << 16 | std::uint32_t{b[at + 3]} << 8 |
                  std::uint32_t{b[at + 4]};
      break;
    case kAddressIpv6:
      peer.host = ipv6_text(b.subspan(at + 1, 16));
      break;
    case kAddressName:
      // An empty name is refused on reading, as append_address refuses it on writing.
      if (b[at + 1] == 0) return std::nullopt;
      peer.host = std::string(reinterpret_cast<const char*>(b.data() + at + 2), b[at + 1]);
      break;
    default:
      return std::nullopt;
  }
  // In every address form the port is the last two bytes.
  peer.port = be16(b, at + length - 2);
  return peer;
}

}  // namespace

bool append_address(std::vector<std::uint8_t>& out, const Peer& peer) {
  if (const auto* name = std::get_if<std::string>(&peer.host)) {
    if (name->empty() || name->size() > kMaxName) return false;
    out.push_back(kAddressName);
    out.push_back(static_cast<std::uint8_t>(name->size()));
    out.insert(out.end(), name->begin(), name->end());
  } else {
    const std::uint32_t a = std::get<std::uint32_t>(peer.host);
    out.insert(out.end(), {kAddressIpv4, static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                           static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)});
  }
  append_be16(out, peer.port);
  return true;
}

bool append_socks5_datagram(std::vector<std::uint8_t>& out, const Peer& to, std::span<const std::uint8_t> payload) {
  const std::size_t start = out.size();
  out.insert(out.end(), {0, 0, 0});
  // The limit covers the three-byte head and the address too: with a 7-byte IPv4 address the
  // payload may be at most 65507 - 10 = 65497 bytes.
  if (!append_address(out, to) || out.size() - start + payload.size() > kMaxPayload) {
    out.resize(start);
    return false;
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return true;
}

std::optional<std::vector<std::uint8_t>> socks5_datagram(const Peer& to, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(kSocksHead + 1 + 1 + kMaxName + 2 + payload.size());
  if (!append_socks5_datagram(out, to, payload)) return std::nullopt;
  return out;
}

std::optional<Framed> parse_socks5_datagram(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kSocksHead + 1) return std::nullopt;
  if (bytes[2] != 0) return std::nullopt;  // a fragment
  const std::size_t length = address_length(bytes, kSocksHead);
  // Zero means an unknown type. The second test also catches a name whose length byte claims more
  // bytes than arrived.
  if (length == 0 || kSocksHead + length > bytes.size()) return std::nullopt;
  auto peer = read_address(bytes, kSocksHead, length);
  if (!peer) return std::nullopt;
  const std::size_t offset = kSocksHead + length;
  return Framed{std::move(*peer), offset, bytes.size() - offset};
}

bool append_trojan_packet(std::vector<std::uint8_t>& out, const Peer& to, std::span<const std::uint8_t> payload) {
  if (payload.size() > 0xFFFF) return false;
  if (!append_address(out, to)) return false;
  append_be16(out, static_cast<std::uint16_t>(payload.size()));
  out.push_back('\r');
  out.push_back('\n');
  out.insert(out.end(), payload.begin(), payload.end());
  return true;
}

std::optional<std::vector<std::uint8_t>> trojan_packet(const Peer& to, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + 1 + kMaxName + 2 + kTrojanLengthAndCrlf + payload.size());
  if (!append_trojan_packet(out, to, payload)) return std::nullopt;
  return out;
}

TrojanStep read_trojan_packet(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return TrojanNeed{1};
  const std::size_t address = address_length(bytes, 0);
  if (address == 0) return TrojanMalformed{};
  // Only the type byte of a name is here, so address_length gave 2 and the length byte is read
  // before the head's size can be known.
  if (bytes[0] == kAddressName && bytes.size() < 2) return TrojanNeed{2};
  const std::size_t head = address + kTrojanLengthAndCrlf;
  if (bytes.size() < head) return TrojanNeed{head};
  // The size test above guarantees that both CRLF bytes are present.
  if (bytes[address + 2] != '\r' || bytes[address + 3] != '\n') return TrojanMalformed{};
  // Example: an IPv4 address takes 7 bytes, so the head is 11; a 100-byte payload makes the total
  // 111.
  const std::size_t total = head + be16(bytes, address);
  if (bytes.size() < total) return TrojanNeed{total};
  auto peer = read_address(bytes, 0, address);
  if (!peer) return TrojanMalformed{};
  return TrojanPacket{Framed{std::move(*peer), head, total - head}, total};
}

}  // namespace udp
