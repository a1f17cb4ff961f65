/*
 * Checks trojan::request_header byte for byte and the validation done by trojan::tls_name. Each
 * expected header is built from the password digest as hex text, a CRLF, the byte 0x01, an
 * address-type byte, the address, a big-endian port and a closing CRLF; bytes and cat assemble
 * these pieces. Other tests check the shape of the digest, that different passwords give different
 * digests and that the password itself is absent, and that names longer than one length byte can
 * hold are refused. The tls_name cases map each input either to the name it is normalised to, with
 * whether it is an address literal, or to refusal.
 */
#include "trojan.h"

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies each character as one byte, with no terminator added.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Joins the parts in the order given, so each expected header reads left to right as it goes on
// the wire.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// SHA-224 digests computed independently (Python's hashlib).
constexpr std::string_view kHashAbc = "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7";
constexpr std::string_view kHashEmpty = "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f";
constexpr std::string_view kHashRussian = "2fa5e98cc361fddc0f3d65129c0eacdd81bd41088d6662614b2b313e";

struct HeaderCase {
  const char* what;
  std::string password;
  net::Target target;
  Bytes expected;
};

std::vector<HeaderCase> header_cases() {
  // The CRLF appears twice in every case: after the digest and after the target.
  const Bytes crlf{0x0d, 0x0a};
  // 255 bytes exactly fills the name's length byte as 0xFF, the largest name that can be framed.
  const std::string name255(255, 'a');
  return {
      {"named target with a 3-byte name, port 80", "abc", net::Target::name("abc", 80),
       cat({bytes(kHashAbc), crlf, {0x01, 0x03, 0x03, 'a', 'b', 'c', 0x00, 0x50}, crlf})},
      {"IPv4 target 203.0.113.7:443", "abc", net::Target::address(0xCB007107, 443),
       cat({bytes(kHashAbc), crlf, {0x01, 0x01, 0xCB, 0x00, 0x71, 0x07, 0x01, 0xBB}, crlf})},
      {"empty password still hashes", "", net::Target::address(0x7F000001, 65535),
       cat({bytes(kHashEmpty), crlf, {0x01, 0x01, 0x7F, 0x00, 0x00, 0x01, 0xFF, 0xFF}, crlf})},
      {"UTF-8 password bytes are hashed as they are", "пароль", net::Target::address(1, 1),
       cat({bytes(kHashRussian), crlf, {0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01}, crlf})},
      {"name of exactly 255 bytes is kept", "abc", net::Target::name(name255, 443),
       cat({bytes(kHashAbc), crlf, {0x01, 0x03, 0xFF}, bytes(name255), {0x01, 0xBB}, crlf})},
  };
}

TEST(TrojanRequestHeader, ExactBytes) {
  for (const auto& c : header_cases()) {
    SCOPED_TRACE(c.what);
    // Each case is traced by its description, so a failing byte comparison names the case.
    const auto header = trojan::request_header(c.password, c.target);
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(*header, c.expected);
  }
}

// Cut to its first 255 bytes, a name would reach another site.
TEST(TrojanRequestHeader, NameLongerThanItsLengthByteIsRefused) {
  // Both names are too long: 256 bytes, and 600 bytes, whose low byte alone (600 mod 256 = 88)
  // would look like a valid short name if the length were truncated instead of refused.
  for (const std::string& name : {std::string(255, 'a') + "b", std::string(200, 'x') + std::string(400, 'y')}) {
    const auto header = trojan::request_header("abc", net::Target::name(name, 443));
    ASSERT_FALSE(header) << name.size();
    EXPECT_EQ(header.error(), "имя хоста длиннее 255 байт");
  }
}

TEST(TrojanRequestHeader, StartsWithLowercaseHexDigestThenCrlfConnect) {
  // The last password is two bytes with an embedded NUL; giving the length keeps the NUL, which
  // must be hashed and not end the password.
  const std::vector<std::string> passwords = {"a", "Password-With-UPPER", std::string(1000, 'z'),
                                              std::string("\0x", 2)};
  for (const auto& password : passwords) {
    const auto header = trojan::request_header(password, net::Target::name("example.com", 443)).value();
    // 59 bytes covers the 56 hex characters, the CRLF and the byte after it.
    ASSERT_GE(header.size(), 59u);
    // A 224-bit digest is 56 hex characters, each of which must be a digit or a lowercase letter a
    // to f.
    for (std::size_t i = 0; i < 56; ++i) {
      const char c = static_cast<char>(header[i]);
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << "byte " << i << " is " << int(c);
    }
    EXPECT_EQ(header[56], 0x0d);
    EXPECT_EQ(header[57], 0x0a);
    EXPECT_EQ(header[58], 0x01);
  }
}

TEST(TrojanRequestHeader, DifferentPasswordsDifferentDigests) {
  const auto t = net::Target::name("example.com", 443);
  const auto a = trojan::request_header("secret-one", t).value();
  const auto b = trojan::request_header("secret-two", t).value();
  // Only the 56 digest characters are compared, since the rest of the header is the same for the
  // same target.
  EXPECT_NE(Bytes(a.begin(), a.begin() + 56), Bytes(b.begin(), b.begin() + 56));
  // The password itself never travels.
  const std::string wire(a.begin(), a.end());
  EXPECT_EQ(wire.find("secret-one"), std::string::npos);
}

struct NameCase {
  std::string text;
  // nullopt means tls_name must refuse the text.
  std::optional<trojan::TlsName> expected;
};

TEST(TrojanTlsName, AcceptsDnsNamesAndAddressLiterals) {
  using N = trojan::TlsName;
  const std::string label63(63, 'a');
  // 4 labels of 63 plus 3 dots = 255; trim to 253 with a 61-byte last label.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');
  // Accepted: a trailing dot is dropped, underscores, digit-leading labels and punycode labels
  // pass, and IPv4 and IPv6 literals are marked as addresses. Refused: empty labels, hyphens at a
  // label's edge, short or hex or octal IPv4 forms, a port, brackets, a zone suffix, non-ASCII
  // text, a 64-byte label and a 254-byte name.
  const std::vector<NameCase> cases = {
      {"tunnel.example.com", N{"tunnel.example.com", false}},
      {"tunnel.example.com.", N{"tunnel.example.com", false}},
      {"localhost", N{"localhost", false}},
      {"under_score.example", N{"under_score.example", false}},
      {"xn--e1afmkfd.xn--p1ai", N{"xn--e1afmkfd.xn--p1ai", false}},
      {"1host.example", N{"1host.example", false}},
      {label63 + ".example", N{label63 + ".example", false}},
      {name253, N{name253, false}},
      {"127.0.0.1", N{"127.0.0.1", true}},
      {"203.0.113.7", N{"203.0.113.7", true}},
      {"::1", N{"::1", true}},
      {"2001:db8::1", N{"2001:db8::1", true}},
      {"", std::nullopt},
      {".", std::nullopt},
      {"bad name", std::nullopt},
      {"a..b", std::nullopt},
      {".example.com", std::nullopt},
      {"example.com..", std::nullopt},
      {"-lead.example", std::nullopt},
      {"trail-.example", std::nullopt},
      {"1.2.3", std::nullopt},
      {"127.1", std::nullopt},       // shorthand forms that Windows' own parser reads
      {"0x7f.0.0.1", std::nullopt},
      {"010.0.0.1", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"example.com:443", std::nullopt},
      {"[::1]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"пример.рф", std::nullopt},
      {std::string(64, 'a') + ".example", std::nullopt},
      {name253 + "a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("«" + c.text + "»");
    const auto got = trojan::tls_name(c.text);
    // Presence is compared first; an ASSERT failure here ends the whole test, not just this case.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->name, c.expected->name);
      EXPECT_EQ(got->is_address, c.expected->is_address);
    }
  }
}

}  // namespace
