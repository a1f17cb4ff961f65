/*
 * Tests the IPv4 helpers. parse accepts only four plain decimal octets from 0 to 255, with no
 * leading zeros, blanks, prefixes or suffixes, and returns a host-order value. to_host and
 * to_network convert between that value and the in-memory wire byte order. dotted prints host
 * order and dotted_network prints wire order.
 */
#include "ipv4.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Ipv4Parse, StrictDottedQuadOnly) {
  const struct {
    const char* text;
    std::optional<std::uint32_t> addr;
  } cases[] = {
      {"203.0.113.7", 0xCB007107u},
      {"0.0.0.0", 0u},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"10.0.0.1", 0x0A000001u},
      {"", std::nullopt},
      {"1.2.3", std::nullopt},  // some readers take it for 1.2.0.3
      {"1.2.3.4.5", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"01.2.3.4", std::nullopt},  // some readers take it for octal
      {"1.2.3.04", std::nullopt},
      {"1..2.3", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {".1.2.3.4", std::nullopt},
      {"1.2.3.a", std::nullopt},
      {"1234.1.1.1", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"1.2.3.4/32", std::nullopt},
      {"example.com", std::nullopt},
      {"0x1.2.3.4", std::nullopt},
      {"1.2.3.-4", std::nullopt},
      {"9999999999.1.1.1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ipv4::parse(c.text), c.addr) << '"' << c.text << '"';
}

TEST(Ipv4Order, NetworkOrderIsTheWireBytes) {
  const std::uint8_t wire[4] = {198, 51, 100, 7};
  std::uint32_t as_stored = 0;
  // Copying the wire bytes gives the stored network-order value on any host, so the check does not
  // depend on endianness.
  std::memcpy(&as_stored, wire, 4);
  EXPECT_EQ(ipv4::to_host(as_stored), 0xC6336407u);
  EXPECT_EQ(ipv4::to_network(0xC6336407u), as_stored);
  EXPECT_EQ(ipv4::dotted_network(as_stored), "198.51.100.7");
  EXPECT_EQ(ipv4::dotted_network(0), "0.0.0.0");
  EXPECT_EQ(ipv4::dotted_network(0xFFFFFFFFu), "255.255.255.255");
}

TEST(Ipv4Dotted, RoundTripsThroughParse) {
  // Each value must come back unchanged after dotted and parse, including both extremes.
  for (const std::uint32_t addr : {0u, 1u, 0x7F000001u, 0xC0A80101u, 0xFFFFFFFFu, 0x01020304u}) {
    const std::string text = ipv4::dotted(addr);
    EXPECT_EQ(ipv4::parse(text), addr) << text;
  }
  EXPECT_EQ(ipv4::dotted(0x01020304u), "1.2.3.4");
}
