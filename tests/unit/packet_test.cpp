/*
 * Tests the packet helpers on captured IPv4 and IPv6 packets, checking every rewrite with
 * checksum::verify. parse_ipv4_tcp and parse_ipv4_udp validate raw bytes and return the header
 * offset, addresses and ports. to_relay and from_relay take such a parse result together with the
 * same bytes, swap source and destination addresses, replace one port and patch the checksums,
 * refusing a parse that does not fit the bytes. dns_reply builds a reversed datagram carrying a
 * given answer, is_local_or_special classifies destinations, and ipv6_tcp_source_port reads a port
 * only from a plain IPv6 TCP packet.
 */
#include "packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "checksum.h"
#include "ipv4.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Captured from NFQUEUE on a veth, checksums as the kernel made them: a TCP
// SYN 203.0.113.1:55040 -> 203.0.113.2:37873 (40 bytes of TCP options
// included), a UDP datagram "query-one" 203.0.113.1:43986 -> 203.0.113.2:53,
// and an IPv6 SYN 2001:db8::1 port 34808 -> 2001:db8::2.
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

// Ports taken from the captured SYN, plus an arbitrary port standing for the relay's listener.
constexpr std::uint16_t kClientPort = 55040;
constexpr std::uint16_t kServerPort = 37873;
constexpr std::uint16_t kRelayPort = 34567;

// "a.b.c.d" in network byte order.
std::uint32_t addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  // Packs a into the top byte and d into the lowest, then converts that host-order value to
  // network order.
  return ipv4::to_network(std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d);
}

const std::uint32_t kClient = addr(203, 0, 113, 1);
const std::uint32_t kServer = addr(203, 0, 113, 2);

// Big-endian 16-bit read and write at a byte offset, matching wire order.
std::uint16_t be16(const Bytes& p, std::size_t at) { return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]); }
void put16(Bytes& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}

// A rewrite counts as valid only when both the IPv4 header sum and the TCP sum verify.
bool checksums_right(const Bytes& p) {
  const auto right = checksum::verify(p);
  return right.ip && right.tcp;
}

TEST(Packet, CapturedSynParses) {
  const auto tcp = packet::parse_ipv4_tcp(kSyn4);
  ASSERT_TRUE(tcp);
  // header is the IPv4 header length, which is also where the TCP header starts; this capture has
  // no IP options, so it is 20.
  EXPECT_EQ(tcp->header, 20u);
  EXPECT_EQ(tcp->src_addr, kClient);
  EXPECT_EQ(tcp->dst_addr, kServer);
  EXPECT_EQ(tcp->src_port, kClientPort);
  EXPECT_EQ(tcp->dst_port, kServerPort);
  EXPECT_TRUE(tcp->syn_without_ack());
  EXPECT_FALSE(tcp->has_ack());
}

// The reflection on one machine: the client's SYN goes to the relay as if
// from the server, keeping the client's port; the relay's SYN-ACK goes back
// to the client as if from the server's real port. Both stay valid packets.
TEST(Packet, SynTurnsTowardsTheRelayAndTheReplyComesBack) {
  Bytes p = kSyn4;
  const auto syn = packet::parse_ipv4_tcp(p);
  ASSERT_TRUE(syn);
  // to_relay keeps the source port, puts the relay port in the destination and swaps the two
  // addresses.
  ASSERT_TRUE(packet::to_relay(p, *syn, kRelayPort));
  const auto at_relay = packet::parse_ipv4_tcp(p);
  ASSERT_TRUE(at_relay);
  EXPECT_EQ(at_relay->src_addr, kServer);
  EXPECT_EQ(at_relay->dst_addr, kClient);
  EXPECT_EQ(at_relay->src_port, kClientPort);
  EXPECT_EQ(at_relay->dst_port, kRelayPort);
  EXPECT_TRUE(checksums_right(p));
  // Nothing but addresses, the port and the TCP checksum changed.
  for (std::size_t i = 0; i < p.size(); ++i) {
    // Offsets 12 to 19 are the two addresses, 22 and 23 the TCP destination port, and 36 and 37
    // the TCP checksum at 20 plus 16. The IPv4 header checksum at 10 and 11 must not change,
    // because swapping two words leaves a one's-complement sum the same.
    const bool may_change = (i >= 12 && i < 20) || i == 22 || i == 23 || i == 36 || i == 37;
    if (!may_change) {
      EXPECT_EQ(p[i], kSyn4[i]) << "byte " << i;
    }
  }

  // The relay answers the peer it saw (server address, client port).
  Bytes reply = p;
  // Swap the addresses and set the ports from relay to client, forming the relay's answer to the
  // peer it saw.
  for (int i = 0; i < 4; ++i) std::swap(reply[12 + i], reply[16 + i]);
  put16(reply, 20, kRelayPort);
  put16(reply, 22, kClientPort);
  // Offset 20 plus 13 is the TCP flags byte.
  reply[33] = 0x12;  // SYN-ACK
  // fill recomputes both checksums, so the reply starts out as a valid packet.
  checksum::fill(reply);
  const auto from_relay = packet::parse_ipv4_tcp(reply);
  ASSERT_TRUE(from_relay);
  EXPECT_EQ(from_relay->src_addr, kClient);
  EXPECT_EQ(from_relay->dst_addr, kServer);
  // from_relay writes the server's port into the source, swaps the addresses back and leaves the
  // client port as destination.
  ASSERT_TRUE(packet::from_relay(reply, *from_relay, kServerPort));
  const auto at_client = packet::parse_ipv4_tcp(reply);
  ASSERT_TRUE(at_client);
  EXPECT_EQ(at_client->src_addr, kServer);
  EXPECT_EQ(at_client->dst_addr, kClient);
  EXPECT_EQ(at_client->src_port, kServerPort);
  EXPECT_EQ(at_client->dst_port, kClientPort);
  EXPECT_TRUE(checksums_right(reply));
}

TEST(Packet, ChecksumStaysRightForEveryKindOfPortChange) {
  // Ports that push the one's-complement sum through its carries and zeros.
  for (int port : {0, 1, 80, 443, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF, int{kRelayPort}}) {
    // reply picks from_relay, which writes the source port at offset 20; otherwise to_relay writes
    // the destination port at 22.
    for (bool reply : {false, true}) {
      Bytes p = kSyn4;
      const auto tcp = packet::parse_ipv4_tcp(p);
      ASSERT_TRUE(tcp);
      const auto value = static_cast<std::uint16_t>(port);
      ASSERT_TRUE(reply ? packet::from_relay(p, *tcp, value) : packet::to_relay(p, *tcp, value));
      EXPECT_TRUE(checksums_right(p)) << port << (reply ? " reply" : " client");
      EXPECT_EQ(be16(p, reply ? 20 : 22), value);
    }
  }
}

// A program's datagram and the relay's answer, reflected as TCP packets are,
// with every kind of port change: the checksum stays right; a datagram sent
// without one (0) stays without one; a sum that comes out 0 is sent as 0xFFFF.
TEST(Packet, UdpDatagramTurnsTowardsTheRelayAndTheAnswerComesBack) {
  // The UDP counterpart of checksums_right.
  const auto udp_right = [](const Bytes& p) {
    const auto right = checksum::verify(p);
    return right.ip && right.udp;
  };
  for (int port : {0, 1, 53, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF, int{kRelayPort}}) {
    for (bool reply : {false, true}) {
      for (bool no_sum : {false, true}) {
        Bytes p = kUdp4;
        // Offset 26 is the UDP checksum at 20 plus 6; zero marks a datagram sent without one.
        if (no_sum) put16(p, 26, 0);
        const auto udp = packet::parse_ipv4_udp(p);
        ASSERT_TRUE(udp);
        const auto value = static_cast<std::uint16_t>(port);
        ASSERT_TRUE(reply ? packet::from_relay(p, *udp, value) : packet::to_relay(p, *udp, value));
        const std::string what = std::to_string(port) + (reply ? " answer" : " datagram") + (no_sum ? " no sum" : "");
        const auto turned = packet::parse_ipv4_udp(p);
        ASSERT_TRUE(turned);
        EXPECT_EQ(turned->src_addr, kServer) << what;
        EXPECT_EQ(turned->dst_addr, kClient) << what;
        // Only the port on the relay side takes the new value and the other keeps its original, so
        // to_relay keeps source port 43986 and from_relay keeps destination 53.
        EXPECT_EQ(reply ? turned->src_port : turned->dst_port, value) << what;
        EXPECT_EQ(reply ? turned->dst_port : turned->src_port, reply ? 53 : 43986) << what;
        if (no_sum) {
          EXPECT_EQ(be16(p, 26), 0) << what;
        } else {
          EXPECT_TRUE(udp_right(p)) << what;
          // A computed sum of zero must go out as 0xFFFF, so a checked datagram never shows 0
          // here.
          EXPECT_NE(be16(p, 26), 0) << what;
        }
        // The payload is the same bytes.
        EXPECT_TRUE(std::equal(p.begin() + 28, p.end(), kUdp4.begin() + 28)) << what;
      }
    }
  }
}

TEST(Packet, UdpRewriteRefusesAParseThatDoesNotFitTheBytes) {
  Bytes p = kUdp4;
  auto udp = packet::parse_ipv4_udp(p);
  ASSERT_TRUE(udp);
  // Offset 32 plus the 8-byte UDP header ends at 40, past the 37 bytes the datagram has.
  udp->header = 32;  // UDP header would end past the 37 bytes
  EXPECT_FALSE(packet::to_relay(p, *udp, kRelayPort));
  EXPECT_FALSE(packet::from_relay(p, *udp, kRelayPort));
  // A refused rewrite leaves every byte untouched.
  EXPECT_EQ(p, kUdp4);
}

TEST(Packet, RewriteRefusesAParseThatDoesNotFitTheBytes) {
  Bytes p = kSyn4;
  auto tcp = packet::parse_ipv4_tcp(p);
  ASSERT_TRUE(tcp);
  // 44 plus the 20-byte minimum TCP header is 64, beyond the 60 bytes present.
  tcp->header = 44;  // TCP header would end past the 60 bytes
  EXPECT_FALSE(packet::to_relay(p, *tcp, kRelayPort));
  EXPECT_FALSE(packet::from_relay(p, *tcp, kRelayPort));
  EXPECT_EQ(p, kSyn4);
}

// Each case changes the captured SYN; the table says whether it is still a
// well-formed IPv4 TCP packet.
TEST(Packet, TcpWellFormedness) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    bool accepted;
  } const cases[] = {
      {"as captured", [](Bytes&) {}, true},
      {"19 bytes", [](Bytes& p) { p.resize(19); }, false},
      {"empty", [](Bytes& p) { p.clear(); }, false},
      {"version 6", [](Bytes& p) { p[0] = 0x65; }, false},
      {"header length 16", [](Bytes& p) { p[0] = 0x44; }, false},
      {"header length beyond the packet", [](Bytes& p) { p.resize(40); p[0] = 0x4F; }, false},
      {"protocol UDP", [](Bytes& p) { p[9] = 17; }, false},
      {"TCP header cut at 19 bytes", [](Bytes& p) { p.resize(39); }, false},
      {"data offset 4", [](Bytes& p) { p[32] = 0x40; }, false},
      {"data offset beyond the packet", [](Bytes& p) { p[32] = 0xF0; }, false},
      {"data offset 5, options dropped", [](Bytes& p) { p.resize(40); p[32] = 0x50; }, true},
      {"data offset 10 needs all 60 bytes", [](Bytes& p) { p.resize(59); }, false},
      // The total length field is not one of the checks: the driver's length counts.
      {"total length field wrong", [](Bytes& p) { put16(p, 2, 9999); }, true},
  };
  // Each case starts from a fresh copy of the capture. The low nibble of byte 0 and the high
  // nibble of byte 32 count 32-bit words, so 0x44 means a 16-byte IP header and 0x40 a 16-byte TCP
  // header, both under the 20-byte minimum; 0xF0 asks for 60 TCP bytes where only 40 exist.
  for (const auto& c : cases) {
    Bytes p = kSyn4;
    c.change(p);
    EXPECT_EQ(packet::parse_ipv4_tcp(p).has_value(), c.accepted) << c.name;
  }
}

TEST(Packet, IpOptionsMoveTheTcpHeader) {
  // Four bytes of IPv4 options (NOPs) inserted after the fixed header.
  Bytes p = kSyn4;
  // The options go in at offset 20; byte 0 becomes 0x46, a 24-byte header, and the total length
  // and checksums are refreshed to match.
  p.insert(p.begin() + 20, {1, 1, 1, 1});
  p[0] = 0x46;
  put16(p, 2, static_cast<std::uint16_t>(p.size()));
  checksum::fill(p);
  const auto tcp = packet::parse_ipv4_tcp(p);
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->header, 24u);
  EXPECT_EQ(tcp->src_port, kClientPort);
  EXPECT_EQ(tcp->dst_port, kServerPort);
  ASSERT_TRUE(packet::to_relay(p, *tcp, kRelayPort));
  // With the 24-byte IP header the TCP destination port moves to offset 26.
  EXPECT_EQ(be16(p, 26), kRelayPort);
  EXPECT_TRUE(checksums_right(p));
}

TEST(Packet, UdpWellFormednessAndPayload) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    bool accepted;
    std::string payload;  // "-" when there is none
  } const cases[] = {
      {"as captured", [](Bytes&) {}, true, "query-one"},
      {"27 bytes: no room for the UDP header", [](Bytes& p) { p.resize(27); }, false, "-"},
      {"28 bytes, length field says more", [](Bytes& p) { p.resize(28); }, true, ""},
      {"version 5", [](Bytes& p) { p[0] = 0x55; }, false, "-"},
      {"header length 12", [](Bytes& p) { p[0] = 0x43; }, false, "-"},
      {"protocol TCP", [](Bytes& p) { p[9] = 6; }, false, "-"},
      {"UDP length 7", [](Bytes& p) { put16(p, 24, 7); }, true, "-"},
      {"UDP length 8", [](Bytes& p) { put16(p, 24, 8); }, true, ""},
      {"UDP length shorter than the bytes", [](Bytes& p) { put16(p, 24, 13); }, true, "query"},
      {"UDP length longer than the bytes", [](Bytes& p) { put16(p, 24, 4000); }, true, "query-one"},
  };
  // The payload runs from offset 28 up to the smaller of the UDP length field and the bytes
  // present, and a length under 8 gives none at all: length 13 leaves 5 bytes, 4000 leaves the 9
  // that exist, and 28 bytes leave an empty payload.
  for (const auto& c : cases) {
    Bytes p = kUdp4;
    c.change(p);
    const auto udp = packet::parse_ipv4_udp(p);
    ASSERT_EQ(udp.has_value(), c.accepted) << c.name;
    if (!udp) continue;
    const auto payload = packet::udp_payload(p, *udp);
    EXPECT_EQ(payload ? std::string(payload->begin(), payload->end()) : "-", c.payload) << c.name;
  }
  const auto udp = packet::parse_ipv4_udp(kUdp4);
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->src_addr, kClient);
  EXPECT_EQ(udp->dst_addr, kServer);
  EXPECT_EQ(udp->src_port, 43986);
  EXPECT_EQ(udp->dst_port, 53);
  // 17 is the 8-byte UDP header plus the 9-byte payload.
  EXPECT_EQ(udp->length, 17);
}

TEST(Packet, DnsReplyIsTheQueryTurnedAround) {
  const auto udp = packet::parse_ipv4_udp(kUdp4);
  ASSERT_TRUE(udp);
  const std::string text = "a-longer-answer";
  const Bytes answer(text.begin(), text.end());
  Bytes reply = packet::dns_reply(kUdp4, *udp, answer);
  // A 20-byte IPv4 header, an 8-byte UDP header, then the answer; the total length field must
  // equal this size.
  ASSERT_EQ(reply.size(), 20u + 8u + answer.size());
  EXPECT_EQ(be16(reply, 2), reply.size());
  // Identification, flags, TTL, protocol and type of service are the query's.
  for (std::size_t i : {1u, 4u, 5u, 6u, 7u, 8u, 9u}) EXPECT_EQ(reply[i], kUdp4[i]) << i;
  const auto back = packet::parse_ipv4_udp(reply);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->src_addr, kServer);
  EXPECT_EQ(back->dst_addr, kClient);
  EXPECT_EQ(back->src_port, 53);
  EXPECT_EQ(back->dst_port, 43986);
  EXPECT_EQ(back->length, 8 + answer.size());
  // The UDP checksum is left at 0 for the driver to fill later.
  EXPECT_EQ(be16(reply, 26), 0);
  const auto payload = packet::udp_payload(reply, *back);
  ASSERT_TRUE(payload);
  EXPECT_EQ(std::string(payload->begin(), payload->end()), text);
  // What the driver then fills makes a valid datagram.
  checksum::fill(reply);
  const auto right = checksum::verify(reply);
  EXPECT_TRUE(right.ip && right.udp);
}

TEST(Packet, DnsReplyKeepsIpOptionsAndRefusesOversize) {
  Bytes query = kUdp4;
  query.insert(query.begin() + 20, {0x94, 0x04, 0x00, 0x00});  // router alert option
  query[0] = 0x46;
  const auto udp = packet::parse_ipv4_udp(query);
  ASSERT_TRUE(udp);
  const Bytes answer = {1, 2, 3};
  // The reply keeps the 24-byte header with its option, so the UDP source port sits at offset 24.
  const Bytes reply = packet::dns_reply(query, *udp, answer);
  ASSERT_EQ(reply.size(), 24u + 8u + 3u);
  EXPECT_EQ(Bytes(reply.begin() + 20, reply.begin() + 24), Bytes({0x94, 0x04, 0x00, 0x00}));
  EXPECT_EQ(be16(reply, 24), 53);
  EXPECT_EQ(Bytes(reply.end() - 3, reply.end()), answer);

  // 24 bytes of IPv4 and 8 of UDP make 32, so an answer of 65535 - 32 fills the largest IPv4
  // packet exactly; one byte more gives an empty result.
  EXPECT_TRUE(packet::dns_reply(query, *udp, Bytes(65535 - 32)).size() == 65535u);
  EXPECT_TRUE(packet::dns_reply(query, *udp, Bytes(65535 - 31)).empty());
  packet::Ipv4Udp wrong = *udp;
  // A header length of 60 points past the 41-byte query, so no reply is built.
  wrong.header = 60;
  EXPECT_TRUE(packet::dns_reply(query, wrong, answer).empty());
}

TEST(Packet, LocalOrSpecialDestinations) {
  struct Case {
    std::uint32_t address;
    bool local;
  } const cases[] = {
      {addr(9, 255, 255, 255), false},  {addr(10, 0, 0, 0), true},        {addr(10, 255, 255, 255), true},
      {addr(11, 0, 0, 0), false},       {addr(127, 0, 0, 1), true},       {addr(172, 15, 255, 255), false},
      {addr(172, 16, 0, 0), true},      {addr(172, 31, 255, 255), true},  {addr(172, 32, 0, 0), false},
      {addr(192, 168, 1, 10), true},    {addr(192, 169, 0, 0), false},    {addr(169, 254, 3, 4), true},
      {addr(169, 253, 0, 1), false},    {addr(100, 63, 255, 255), false}, {addr(100, 64, 0, 0), true},
      {addr(100, 127, 255, 255), true}, {addr(100, 128, 0, 0), false},    {addr(223, 255, 255, 255), false},
      {addr(224, 0, 0, 0), true},       {addr(239, 255, 255, 255), true}, {addr(240, 0, 0, 0), false},
      {addr(0, 0, 0, 0), true},         {addr(0, 0, 0, 1), false},        {addr(255, 255, 255, 255), true},
      {addr(255, 255, 255, 254), false}, {addr(198, 18, 0, 2), false},    {addr(198, 19, 255, 254), false},
      {addr(8, 8, 8, 8), false},        {addr(203, 0, 113, 2), false},
  };
  // Each listed block is tried at its edges and just outside them; the all-zero and all-ones
  // addresses count only on their own, and some special-purpose blocks are expected to count as
  // ordinary destinations.
  for (const auto& c : cases)
    EXPECT_EQ(packet::is_local_or_special(c.address), c.local) << std::hex << ipv4::to_host(c.address);
}

TEST(Packet, Ipv6TcpSourcePort) {
  // The source port is read from bytes 40 and 41, right after the 40-byte fixed IPv6 header.
  EXPECT_EQ(packet::ipv6_tcp_source_port(kSyn6), 0x87f8);
  Bytes p = kSyn6;
  // 44 bytes, covering both ports, still suffice; 43 do not.
  p.resize(44);
  EXPECT_EQ(packet::ipv6_tcp_source_port(p), 0x87f8);
  p.resize(43);
  EXPECT_FALSE(packet::ipv6_tcp_source_port(p));
  p = kSyn6;
  p[6] = 0;  // a hop-by-hop header first: not looked through
  EXPECT_FALSE(packet::ipv6_tcp_source_port(p));
}

}  // namespace
