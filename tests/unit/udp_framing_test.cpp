// The two datagram framings, byte for byte, and what the readers make of
// short, malformed and concatenated input.

#include "udp_framing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps only the low 8 bits of each value, so the lists can mix character literals and numbers.
Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Takes the left side by value and appends the right, leaving the caller's vectors unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The address bytes 10, 0, 1, 2 appear on the wire most significant first, and the port as 0x13
// 0xC4.
const udp::Peer kAddress{std::uint32_t{0x0A000102}, 5060};  // 10.0.1.2:5060
// A 13-byte name, so a framed name is preceded by the length byte 13.
const udp::Peer kName{std::string("voice.example"), 3478};

TEST(Socks5Datagram, WritesTheHeaderThenThePayload) {
  // The SOCKS5 UDP header is two zero bytes, a zero fragment byte, address type 1, the four
  // address bytes and the port big-endian (5060 = 0x13C4), then the payload.
  EXPECT_EQ(*udp::socks5_datagram(kAddress, text("hi")), bytes({0, 0, 0, 1, 10, 0, 1, 2, 0x13, 0xC4, 'h', 'i'}));
  // A name uses address type 3 and a length byte, then the port (3478 = 0x0D96); an empty payload
  // is allowed.
  EXPECT_EQ(*udp::socks5_datagram(kName, {}), bytes({0, 0, 0, 3, 13}) + text("voice.example") + bytes({0x0D, 0x96}));
}

TEST(Socks5Datagram, RefusesWhatCannotBeFramed) {
  // The IPv4 header takes 10 bytes, so this payload makes the datagram exactly kMaxPayload long,
  // and one byte more is refused.
  const Bytes biggest(udp::kMaxPayload - 10, 'x');
  EXPECT_TRUE(udp::socks5_datagram(kAddress, biggest));
  EXPECT_FALSE(udp::socks5_datagram(kAddress, Bytes(biggest.size() + 1, 'x')));
  // A 256-byte name cannot fit the length byte, and an empty name is refused too.
  EXPECT_FALSE(udp::socks5_datagram(udp::Peer{std::string(256, 'a'), 1}, {}));
  EXPECT_FALSE(udp::socks5_datagram(udp::Peer{std::string(), 1}, {}));
}

struct ParseCase {
  const char* what;
  Bytes input;
  std::optional<udp::Peer> peer;  // nothing: dropped
  // Checked only when a peer is expected.
  std::size_t payload_offset = 0;
};

TEST(Socks5Datagram, ParsesWhatTheProxyRelays) {
  // Address type 4 followed by 16 address bytes (four, eleven zeros, then 1) and port 53, so the
  // payload starts at 4 + 16 + 2 = 22; the expected text spells every group with no zero
  // compression.
  const Bytes v6 = bytes({0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8}) + Bytes(11, 0) + bytes({1, 0, 53}) + text("a");
  const std::vector<ParseCase> cases = {
      {"IPv4", *udp::socks5_datagram(kAddress, text("abc")), kAddress, 10},
      {"name", *udp::socks5_datagram(kName, text("abc")), kName, 5 + 13 + 2},
      {"IPv6", v6, udp::Peer{std::string("2001:db8:0:0:0:0:0:1"), 53}, 22},
      {"empty payload", bytes({0, 0, 0, 1, 1, 2, 3, 4, 0, 9}), udp::Peer{std::uint32_t{0x01020304}, 9}, 10},
      {"a fragment", bytes({0, 0, 1, 1, 1, 2, 3, 4, 0, 9, 'x'}), std::nullopt},
      {"unknown address type", bytes({0, 0, 0, 2, 1, 2, 3, 4, 0, 9}), std::nullopt},
      {"address cut short", bytes({0, 0, 0, 1, 1, 2, 3, 4, 0}), std::nullopt},
      {"name cut short", bytes({0, 0, 0, 3, 5, 'a', 'b', 0, 1}), std::nullopt},
      {"empty name", bytes({0, 0, 0, 3, 0, 0, 1}), std::nullopt},
      {"header only", bytes({0, 0, 0}), std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parsed = udp::parse_socks5_datagram(c.input);
    ASSERT_EQ(parsed.has_value(), c.peer.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->peer, *c.peer);
    EXPECT_EQ(parsed->payload_offset, c.payload_offset);
    // Offset plus size must reach the end of the input, so nothing after the header is lost or
    // counted twice.
    EXPECT_EQ(parsed->payload_offset + parsed->payload_size, c.input.size());
  }
}

TEST(TrojanPacket, WritesAddressLengthCrlfPayload) {
  // A Trojan packet is the address type, address and big-endian port, then a two-byte big-endian
  // payload length, a CRLF and the payload.
  EXPECT_EQ(*udp::trojan_packet(kAddress, text("hey")),
            bytes({1, 10, 0, 1, 2, 0x13, 0xC4, 0, 3, '\r', '\n', 'h', 'e', 'y'}));
  // 0xFFFF is the largest length the two-byte field holds, and 0x10000 is refused.
  EXPECT_TRUE(udp::trojan_packet(kName, Bytes(0xFFFF, 'x')));
  EXPECT_FALSE(udp::trojan_packet(kName, Bytes(0x10000, 'x')));
}

TEST(TrojanPacket, ReadsPacketsOneAfterAnotherAskingForExactlyWhatIsMissing) {
  const Bytes first = *udp::trojan_packet(kName, text("one"));
  const Bytes second = *udp::trojan_packet(kAddress, {});
  const Bytes stream = first + second;
  // Every prefix of the first packet asks for more, never past its end.
  for (std::size_t have = 0; have < first.size(); ++have) {
    const auto step = udp::read_trojan_packet(std::span(stream).first(have));
    const auto* need = std::get_if<udp::TrojanNeed>(&step);
    ASSERT_NE(need, nullptr) << have;
    // need->total is the whole byte count wanted so far; it must exceed what is there and never
    // reach into the second packet.
    EXPECT_GT(need->total, have);
    EXPECT_LE(need->total, first.size());
  }
  const auto step = udp::read_trojan_packet(stream);
  const auto* packet = std::get_if<udp::TrojanPacket>(&step);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(packet->length, first.size());
  EXPECT_EQ(packet->framed.peer, kName);
  EXPECT_EQ(packet->framed.payload_size, 3u);
  // The second packet starts right after the first one's length, which is how a reader walks a
  // stream.
  const auto next = udp::read_trojan_packet(std::span(stream).subspan(packet->length));
  const auto* second_packet = std::get_if<udp::TrojanPacket>(&next);
  ASSERT_NE(second_packet, nullptr);
  EXPECT_EQ(second_packet->framed.peer, kAddress);
  EXPECT_EQ(second_packet->framed.payload_size, 0u);
}

// The appending forms write what the plain ones return after what the buffer
// holds, and leave it as it was where the plain ones give nothing.
TEST(UdpFraming, AppendingWritesAfterWhatIsThereOrNothing) {
  const Bytes before = text("ab");
  struct Case {
    const char* what;
    udp::Peer to;
    Bytes payload;
  };
  // Some cases frame in both forms, others are refused by one form or both; the checks below hold
  // either way.
  const std::vector<Case> cases = {
      {"address", kAddress, text("hey")},
      {"name, empty payload", kName, {}},
      {"name too long", udp::Peer{std::string(256, 'n'), 1}, text("x")},
      {"largest datagram", kName, Bytes(udp::kMaxPayload, 'x')},
      {"beyond the Trojan length", kName, Bytes(0x10000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes socks = before;
    const auto plain_socks = udp::socks5_datagram(c.to, c.payload);
    EXPECT_EQ(udp::append_socks5_datagram(socks, c.to, c.payload), plain_socks.has_value());
    // On refusal the buffer must still hold exactly the two bytes it started with.
    EXPECT_EQ(socks, plain_socks ? before + *plain_socks : before);
    Bytes trojan = before;
    const auto plain_trojan = udp::trojan_packet(c.to, c.payload);
    EXPECT_EQ(udp::append_trojan_packet(trojan, c.to, c.payload), plain_trojan.has_value());
    EXPECT_EQ(trojan, plain_trojan ? before + *plain_trojan : before);
  }
}

TEST(TrojanPacket, MalformedPacketsAreSaidSo) {
  // The address type 9 is unknown, the CRLF bytes are swapped, and the name has length zero.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"unknown address type", bytes({9, 1, 2, 3, 4, 0, 1, 0, 0, '\r', '\n'})},
      {"no CRLF", bytes({1, 1, 2, 3, 4, 0, 1, 0, 0, '\n', '\r'})},
      {"empty name", bytes({3, 0, 0, 1, 0, 0, '\r', '\n'})},
  };
  for (const auto& [what, input] : cases) {
    SCOPED_TRACE(what);
    // Each input is long enough to judge, so the reader must report it malformed rather than ask
    // for more bytes.
    EXPECT_TRUE(std::holds_alternative<udp::TrojanMalformed>(udp::read_trojan_packet(input)));
  }
}

}  // namespace
