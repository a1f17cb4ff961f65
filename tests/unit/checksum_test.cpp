/*
 * Unit tests for the checksum module. checksum::internet sums raw bytes. checksum::verify reports,
 * for each of ip, tcp and udp, whether that checksum in a packet is right. checksum::fill writes
 * those checksums in place and reports which it wrote. Captured packets are the reference: once
 * their checksum fields are cleared, fill must restore the captured bytes exactly. Further cases
 * cover selective filling, rewritten addresses, the UDP zero rule, IPv6 extension headers and
 * malformed packets, which must be neither overrun nor changed.
 */
#include "checksum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Captured from NFQUEUE on a veth (checksums as the kernel computed them):
// a TCP SYN 203.0.113.1:55040 -> 203.0.113.2:37873, a UDP datagram with the
// odd-length payload "query-one" to port 53, and an IPv6 SYN
// 2001:db8::1 -> 2001:db8::2.
const Bytes kSyn4 = {
    0x45, 0x00, 0x00, 0x3c, 0x3f, 0xf9, 0x40, 0x00, 0x40, 0x06, 0x82, 0xbe, 0xcb, 0x00, 0x71, 0x01,
    0xcb, 0x00, 0x71, 0x02, 0xd7, 0x00, 0x93, 0xf1, 0x54, 0x8e, 0x23, 0xe4, 0x00, 0x00, 0x00, 0x00,
    0xa0, 0x02, 0xfa, 0xf0, 0x90, 0xc9, 0x00, 0x00, 0x02, 0x04, 0x05, 0xb4, 0x04, 0x02, 0x08, 0x0a,
    0x4a, 0x17, 0x16, 0xc2, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 0x03, 0x0a};
const Bytes kUdp4 = {0x45, 0x00, 0x00, 0x25, 0xd3, 0x56, 0x40, 0x00, 0x40, 0x11, 0xef, 0x6c, 0xcb,
                     0x00, 0x71, 0x01, 0xcb, 0x00, 0x71, 0x02, 0xab, 0xd2, 0x00, 0x35, 0x00, 0x11,
                     0xb7, 0x3b, 0x71, 0x75, 0x65, 0x72, 0x79, 0x2d, 0x6f, 0x6e, 0x65};
const Bytes kSyn6 = {
    0x60, 0x02, 0xdb, 0xf5, 0x00, 0x28, 0x06, 0x40, 0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x87, 0xf8, 0xa5, 0xf1, 0x38, 0x67, 0x62, 0x07,
    0x00, 0x00, 0x00, 0x00, 0xa0, 0x02, 0xfd, 0x20, 0x01, 0x6d, 0x00, 0x00, 0x02, 0x04, 0x05, 0xa0,
    0x04, 0x02, 0x08, 0x0a, 0x33, 0x5a, 0xf2, 0x5b, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 0x03, 0x0a};

// Clears the two-byte field starting at offset at; the caller keeps at + 1 inside the packet.
void zero(Bytes& p, std::size_t at) { p[at] = p[at + 1] = 0; }

std::uint16_t be16(const Bytes& p, std::size_t at) { return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]); }

// Compares two checksum::Which records field by field, in the ip, tcp, udp order the tables below
// use.
bool same(checksum::Which a, checksum::Which b) { return a.ip == b.ip && a.tcp == b.tcp && a.udp == b.udp; }

TEST(Checksum, RfcExampleHeader) {
  // The IPv4 header example with checksum 0xb861 (192.168.0.1 -> 192.168.0.199).
  const Bytes header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                        0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(checksum::internet(header), 0xb861);
}

TEST(Checksum, CapturedPacketsAreRecomputedToTheKernelsBytes) {
  // One captured packet, the offsets of each checksum field it carries, and the ip, tcp and udp
  // flags that both verify and fill must report for it.
  struct Case {
    const char* name;
    const Bytes& packet;
    std::vector<std::size_t> fields;  // checksum offsets to clear
    checksum::Which present;
  } const cases[] = {
      {"tcp4", kSyn4, {10, 36}, {true, true, false}},
      {"udp4", kUdp4, {10, 26}, {true, false, true}},
      {"tcp6", kSyn6, {56}, {false, true, false}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(same(checksum::verify(c.packet), c.present)) << c.name;
    Bytes cleared = c.packet;
    for (auto at : c.fields) zero(cleared, at);
    // With the fields cleared, verification must no longer match. For udp4 a zero UDP checksum
    // still passes over IPv4, so the mismatch there comes from the cleared IP header checksum.
    EXPECT_FALSE(same(checksum::verify(cleared), c.present)) << c.name;
    // fill must report the same protocols as written, and the bytes it writes must equal what the
    // kernel computed.
    EXPECT_TRUE(same(checksum::fill(cleared), c.present)) << c.name;
    EXPECT_EQ(cleared, c.packet) << c.name;
  }
}

TEST(Checksum, FillsOnlyWhatItIsAskedFor) {
  Bytes p = kSyn4;
  zero(p, 10);
  zero(p, 36);
  // Asking for TCP alone fills the TCP checksum with its captured value and leaves the cleared IP
  // header checksum at zero.
  EXPECT_TRUE(same(checksum::fill(p, {false, true, false}), {false, true, false}));
  EXPECT_EQ(be16(p, 10), 0);
  EXPECT_EQ(be16(p, 36), be16(kSyn4, 36));
  // UDP is asked for but the packet is TCP, so only the IP header is written; the returned record
  // tells what was actually filled.
  EXPECT_TRUE(same(checksum::fill(p, {true, false, true}), {true, false, false}));
  EXPECT_EQ(p, kSyn4);
}

TEST(Checksum, RewrittenPacketGetsRightChecksums) {
  // The engine's reflection: swap the addresses, change the destination port.
  Bytes p = kSyn4;
  // The IPv4 source and destination addresses at offsets 12 and 16 trade places. Both are
  // word-aligned, so neither the IP header sum nor the TCP pseudo-header sum changes.
  for (int i = 0; i < 4; ++i) std::swap(p[12 + i], p[16 + i]);
  p[22] = 0x1f;
  p[23] = 0x90;
  // Only the port change therefore breaks the TCP checksum.
  EXPECT_FALSE(checksum::verify(p).tcp);
  checksum::fill(p);
  EXPECT_TRUE(same(checksum::verify(p), {true, true, false}));
  EXPECT_NE(be16(p, 36), be16(kSyn4, 36));
}

TEST(Checksum, UdpSumOfZeroIsSentAsAllOnes) {
  // Choose the payload's first word so that the checksum comes out as 0.
  Bytes p = kUdp4;
  // With the first payload word zero, fill gives some checksum C for this datagram.
  p[28] = p[29] = 0;
  checksum::fill(p);
  const std::uint16_t first = be16(p, 26);
  // Placing C in that word adds C to the one's-complement sum, which then becomes all ones, so the
  // computed checksum is 0.
  p[28] = static_cast<std::uint8_t>(first >> 8);
  p[29] = static_cast<std::uint8_t>(first);
  checksum::fill(p);
  // A computed 0 must be written as 0xFFFF, and that value still verifies.
  EXPECT_EQ(be16(p, 26), 0xFFFF);
  EXPECT_TRUE(checksum::verify(p).udp);
  // Over IPv4 a checksum of 0 means none was sent, which is not an error.
  zero(p, 26);
  EXPECT_TRUE(checksum::verify(p).udp);
}

TEST(Checksum, Ipv6ExtensionHeadersAreSteppedOver) {
  // The captured SYN behind an 8-byte hop-by-hop header: same TCP checksum.
  Bytes p(kSyn6.begin(), kSyn6.begin() + 40);
  p[6] = 0;                         // next: hop-by-hop
  p[5] = static_cast<std::uint8_t>(p[5] + 8);  // payload length
  const Bytes hop = {6, 0, 1, 4, 0, 0, 0, 0};  // next TCP, PadN
  p.insert(p.end(), hop.begin(), hop.end());
  p.insert(p.end(), kSyn6.begin() + 40, kSyn6.end());
  // The TCP checksum now sits behind the 40-byte IPv6 header and the 8-byte hop-by-hop header, at
  // offset 16 inside TCP.
  zero(p, 48 + 16);
  EXPECT_TRUE(checksum::fill(p).tcp);
  // The pseudo-header uses the upper-layer length and the final next-header value. The extension
  // header changes neither, so the checksum must equal the capture's.
  EXPECT_EQ(be16(p, 48 + 16), be16(kSyn6, 56));
}

TEST(Checksum, MalformedPacketsAreLeftAlone) {
  struct Case {
    const char* name;
    Bytes packet;
    checksum::Which written;
  };
  auto with = [](Bytes p, std::size_t at, std::uint8_t v) {
    p[at] = v;
    return p;
  };
  // Each packet is broken in one place. A broken TCP or UDP part behind a sound IPv4 header still
  // gets its IP header checksum; broken IP framing or an IPv6 fragment header gets nothing.
  const Case cases[] = {
      {"empty", {}, {}},
      {"short IPv4", Bytes(kSyn4.begin(), kSyn4.begin() + 19), {}},
      {"version 5", with(kSyn4, 0, 0x55), {}},
      {"IHL below 5", with(kSyn4, 0, 0x44), {}},
      {"IHL beyond the bytes", with(Bytes(kSyn4.begin(), kSyn4.begin() + 20), 0, 0x46), {}},
      {"total length beyond the bytes", with(kSyn4, 3, 0x3d), {}},
      {"total length inside the header", with(kSyn4, 3, 0x10), {}},
      {"TCP header cut short", with(with(kSyn4, 2, 0), 3, 39), {true, false, false}},
      {"fragment", with(kSyn4, 6, 0x20), {true, false, false}},
      {"later fragment", with(kSyn4, 7, 0x01), {true, false, false}},
      {"UDP length beyond the packet", with(kUdp4, 25, 0x12), {true, false, false}},
      {"UDP length below its header", with(kUdp4, 25, 0x07), {true, false, false}},
      {"short IPv6", Bytes(kSyn6.begin(), kSyn6.begin() + 39), {}},
      {"IPv6 payload beyond the bytes", with(kSyn6, 5, 0x29), {}},
      {"IPv6 extension header beyond the bytes", with(with(kSyn6, 6, 0), 41, 0xFF), {}},
      {"IPv6 fragment header", with(kSyn6, 6, 44), {}},
  };
  for (const auto& c : cases) {
    Bytes p = c.packet;
    // Enough spare bytes behind the packet to see a write past its end.
    Bytes padded = p;
    // fill sees only the first p.size() bytes; the 0xEE tail must survive, which shows no write
    // went past the span.
    padded.resize(p.size() + 16, 0xEE);
    const auto written = checksum::fill(std::span(padded.data(), p.size()));
    EXPECT_TRUE(same(written, c.written)) << c.name;
    for (std::size_t i = p.size(); i < padded.size(); ++i) ASSERT_EQ(padded[i], 0xEE) << c.name;
    // When fill reports no writes, the packet bytes themselves must be untouched as well.
    if (!written.tcp && !written.udp && !written.ip) {
      EXPECT_EQ(Bytes(padded.begin(), padded.begin() + static_cast<long>(p.size())), p) << c.name;
    }
    (void)checksum::verify(p);
  }
}

}  // namespace
