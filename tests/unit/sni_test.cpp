/*
 * Checks sni::parse, which reads the first bytes a client sends on a connection and answers "need
 * more", "no host" or a host name, for both TLS and plain HTTP. Captured greetings from real
 * clients come from fixture files, and the edge cases come from hand-built TLS records. The
 * builders nest one inside the other: extension frames a type and its data, server_names builds
 * the name list that goes inside, and hello wraps an extensions block in a ClientHello body, a
 * handshake header and a record header. show flattens the variant answer into a short string, so
 * each table of cases compares text and names the failing case in the message.
 */
#include "sni.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Fixtures in tests/fixtures are real bytes read off a loopback socket
// (tests/fixtures/capture_sni.py makes them again):
//   clienthello_curl.bin               curl --resolve example.test:P:127.0.0.1 https://example.test:P/
//   clienthello_curl_no_name.bin       curl https://127.0.0.1:P/ (no server_name)
//   clienthello_openssl_trailing_dot   openssl s_client -servername Example.TEST.
//   serverhello_openssl.bin            openssl s_server's first record in answer to curl
//   http_get_curl.txt                  curl http://Example.TEST:P/index.html

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads the whole fixture in binary mode from the source tree given by QM_SOURCE_DIR. A missing
// file fails the test through EXPECT_TRUE but still returns an empty vector, so the comparison
// that follows also reports a mismatch.
Bytes fixture(const std::string& name) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/fixtures/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies each char as one byte. A string with embedded zero bytes keeps them only if it was built
// with an explicit length, as the "\x00\x01\x02" case does.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// "need", "none" or "host:<name>", so that tables read plainly.
std::string show(const sni::Answer& answer) {
  // Host is checked last and read with std::get, so an Answer holding any alternative other than
  // these three would throw here.
  if (std::holds_alternative<sni::NeedMore>(answer)) return "need";
  if (std::holds_alternative<sni::NoHost>(answer)) return "none";
  return "host:" + std::get<sni::Host>(answer).name;
}

std::string parse(const Bytes& b) { return show(sni::parse(b)); }

// Writes the low 16 bits of v big-endian, high byte first, and drops any higher bits. For example,
// v = 0x012C gives 0x01 then 0x2C.
void put16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Builds the TLS extension layout: a two-byte type, a two-byte data length, then the data. For
// example, extension(10, {0,2,0,29}) gives 00 0A 00 04 00 02 00 1D.
Bytes extension(std::uint16_t type, const Bytes& data) {
  Bytes out;
  put16(out, type);
  put16(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// server_name data with the given (name type, name) entries.
Bytes server_names(const std::vector<std::pair<std::uint8_t, std::string>>& entries) {
  Bytes list;
  // Each entry is one name-type byte, a two-byte name length and the raw name bytes. The finished
  // list then gets its own two-byte length in front. For {0,"a.b"} the list is 00 00 03 'a' '.'
  // 'b', so the output starts 00 06.
  for (const auto& [type, name] : entries) {
    list.push_back(type);
    put16(list, name.size());
    list.insert(list.end(), name.begin(), name.end());
  }
  Bytes out;
  put16(out, list.size());
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

// A minimal TLS record holding a ClientHello with the given extensions block
// (nothing at all after the compression methods when `with_extensions` is off).
Bytes hello(const Bytes& extensions, bool with_extensions = true, std::uint8_t handshake_type = 1) {
  // The byte offsets follow from this layout. The record header takes 5 bytes, the handshake
  // header 4, the version 2 and the random 32, so the session-id length byte lands at offset 43.
  // RecordAndHelloFraming relies on that offset.
  Bytes body{0x03, 0x03};
  body.insert(body.end(), 32, 0xAB);          // random
  body.push_back(0);                          // session id
  body.insert(body.end(), {0x00, 0x02, 0x13, 0x01});  // one cipher suite
  body.insert(body.end(), {0x01, 0x00});      // compression: null
  if (with_extensions) {
    put16(body, extensions.size());
    body.insert(body.end(), extensions.begin(), extensions.end());
  }
  // The handshake header is the type byte followed by a three-byte length. Its top byte is always
  // 0 here, which holds only while a body stays under 65536 bytes.
  Bytes handshake{handshake_type, 0, static_cast<std::uint8_t>(body.size() >> 8),
                  static_cast<std::uint8_t>(body.size())};
  handshake.insert(handshake.end(), body.begin(), body.end());
  // The record header is content type 22 (handshake) and record version 3,1, followed by the
  // two-byte length of the whole handshake.
  Bytes record{22, 0x03, 0x01};
  put16(record, handshake.size());
  record.insert(record.end(), handshake.begin(), handshake.end());
  return record;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A trailing-dot name and a mixed-case HTTP Host both come back lowercased, with no trailing dot.
// A server's first record is not a ClientHello, so it answers none rather than need.
TEST(SniCaptured, NamesFromRealClientsAndServers) {
  struct Case {
    const char* file;
    const char* want;
  } const cases[] = {
      {"clienthello_curl.bin", "host:example.test"},
      {"clienthello_curl_no_name.bin", "none"},
      {"clienthello_openssl_trailing_dot.bin", "host:example.test"},
      {"serverhello_openssl.bin", "none"},
      {"http_get_curl.txt", "host:example.test"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(fixture(c.file)), c.want) << c.file;
}

TEST(SniCaptured, EveryShorterPrefixAsksForMore) {
  // Cuts every complete greeting at every strictly shorter length, the empty prefix included.
  // ASSERT_EQ stops at the first bad cut, so one wrong length check reports once instead of once
  // per byte.
  for (const std::string file : {"clienthello_curl.bin", "clienthello_openssl_trailing_dot.bin", "http_get_curl.txt"}) {
    const Bytes full = fixture(file);
    const bool http = file.ends_with(".txt");
    ASSERT_FALSE(full.empty());
    for (std::size_t n = 0; n < full.size(); ++n) {
      const Bytes part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      // An HTTP request shorter than its method is not recognised at all.
      const std::string want = (http && n > 0 && n < 4) ? "none" : "need";
      // A cut at n = 0 still wants "need" for the HTTP file, because an empty buffer could yet
      // turn into either protocol.
      ASSERT_EQ(parse(part), want) << file << " cut at " << n;
    }
  }
}

TEST(SniCaptured, BytesAfterTheFirstRecordDoNotMatter) {
  const Bytes curl = fixture("clienthello_curl.bin");
  // Two greetings back to back: only the first record is looked at.
  EXPECT_EQ(parse(concat(curl, fixture("clienthello_curl_no_name.bin"))), "host:example.test");
  EXPECT_EQ(parse(concat(fixture("clienthello_curl_no_name.bin"), curl)), "none");
}

// Only the extensions block changes between cases; hello() keeps the rest of the ClientHello
// fixed. Names are lowercased and lose trailing dots. An empty or all-dot name counts as absent. A
// skipped entry lets a later valid entry win. Inner lengths that overrun their entry give none. An
// extension whose declared length runs past the end of the block gives need instead.
TEST(SniTls, ServerNameEntries) {
  struct Case {
    const char* what;
    Bytes extensions;
    const char* want;
  } const cases[] = {
      {"plain", extension(0, server_names({{0, "a.example"}})), "host:a.example"},
      {"upper case and dots", extension(0, server_names({{0, "WWW.Example.COM.."}})), "host:www.example.com"},
      {"only dots", extension(0, server_names({{0, "..."}})), "none"},
      {"empty name, then a good one", extension(0, server_names({{0, ""}, {0, "b.example"}})), "host:b.example"},
      {"other name type skipped", extension(0, server_names({{1, "x.example"}, {0, "c.example"}})),
       "host:c.example"},
      {"bad utf-8 skipped", extension(0, server_names({{0, "bad\xC0\xAF"}, {0, "d.example"}})), "host:d.example"},
      {"utf-8 kept as it is", extension(0, server_names({{0, "Пример.рф"}})), "host:Пример.рф"},
      {"control characters skipped", extension(0, server_names({{0, "a\nforged line"}, {0, "f.example"}})),
       "host:f.example"},
      {"delete character refused", extension(0, server_names({{0, "g\x7f.example"}})), "none"},
      {"after other extensions",
       concat(extension(10, Bytes{0, 2, 0, 29}), extension(0, server_names({{0, "e.example"}}))), "host:e.example"},
      {"no server_name", extension(10, Bytes{0, 2, 0, 29}), "none"},
      {"empty extensions block", Bytes{}, "none"},
      {"server_name without list", extension(0, Bytes{}), "none"},
      {"entry longer than its data", extension(0, Bytes{0, 5, 0, 0, 9, 'a', 'b'}), "none"},
      {"extension past the block", Bytes{0, 0, 0, 50, 0, 1}, "need"},
      {"trailing bytes shorter than a header", concat(extension(10, Bytes{}), Bytes{0, 0}), "none"},
  };
  // Every case is checked, because EXPECT_EQ does not stop the loop. The streamed label names each
  // failing case.
  for (const auto& c : cases) EXPECT_EQ(parse(hello(c.extensions)), c.want) << c.what;
}

TEST(SniTls, RecordAndHelloFraming) {
  // With with_extensions off, the body ends straight after the compression methods. The parser
  // takes that as a finished hello with no name.
  EXPECT_EQ(parse(hello({}, /*with_extensions=*/false)), "none") << "no extensions at all";
  // Handshake type 2 carries the same server_name bytes, but the answer is still none. So the name
  // is read only from handshake type 1.
  EXPECT_EQ(parse(hello(extension(0, server_names({{0, "a.b"}})), true, 2)), "none") << "ServerHello";
  // A lone content-type byte 22 could still start a TLS record, so the parser waits.
  EXPECT_EQ(parse(Bytes{22}), "need");
  EXPECT_EQ(parse(Bytes{22, 3, 1, 0, 0, 1, 2, 3}), "need") << "record length 0";
  // The record declares only 1 body byte, and that byte is handshake type 2. That is enough to
  // answer none before the declared record is even complete.
  EXPECT_EQ(parse(Bytes{22, 3, 1, 0, 1, 2}), "none") << "not a ClientHello, even though short";

  // A complete record too short to hold a ClientHello still asks for more.
  Bytes short_record{22, 3, 1, 0, 38, 1};
  // Padding to 5 + 38 makes the record exactly as long as its header says. The zero filler after
  // type 1 declares a handshake length of 0, yet the answer is need, not none.
  short_record.resize(5 + 38, 0);
  EXPECT_EQ(parse(short_record), "need");

  // Lengths that point past the end of the record.
  Bytes h = hello(extension(0, server_names({{0, "a.b"}})));
  // 5 record-header bytes + 4 handshake-header bytes + 2 version bytes + 32 random bytes = 43, the
  // index of the session-id length byte.
  const std::size_t session_id = 5 + 4 + 2 + 32;
  Bytes bad_session = h;
  // A session-id length of 250 runs far past this short record. The parser answers need rather
  // than rejecting the record.
  bad_session[session_id] = 250;
  EXPECT_EQ(parse(bad_session), "need");
  Bytes bad_suites = h;
  // Index 44 is the high byte of the cipher-suite length, so that length becomes 0xFF02.
  bad_suites[session_id + 1] = 0xFF;
  EXPECT_EQ(parse(bad_suites), "need");
  Bytes bad_extensions = h;
  // 43 + 1 skips the empty session id, + 4 skips the suite length and its one suite, and + 2 skips
  // the compression bytes. That reaches 50, the high byte of the extensions length, which 0x7F
  // turns into about 32 KB.
  bad_extensions[session_id + 1 + 4 + 2] = 0x7F;
  EXPECT_EQ(parse(bad_extensions), "need");
}

// Host is matched case-insensitively, but only at the start of a line. A port and surrounding
// blanks are stripped, and an empty Host gives way to a later one. A bare LF line end is accepted.
// A line that starts with a space is not read as a header. Only uppercase methods the parser knows
// start an HTTP parse. Headers after the blank line are ignored. Invalid UTF-8 bytes become the
// UTF-8 replacement character (EF BF BD). An escape byte makes the name unusable.
TEST(SniHttp, HostHeader) {
  struct Case {
    std::string request;
    const char* want;
  } const cases[] = {
      {"GET / HTTP/1.1\r\nHost: Example.COM:8080\r\n\r\n", "host:example.com"},
      {"GET / HTTP/1.1\r\nHOST: a.b\r\n\r\n", "host:a.b"},
      {"POST /x HTTP/1.1\r\nhost:nospace.example\r\n\r\nbody", "host:nospace.example"},
      {"HEAD / HTTP/1.1\r\nHost: \t spaced.example \t\r\n\r\n", "host:spaced.example"},
      {"PUT / HTTP/1.1\r\nHost: \r\nHost: second.example\r\n\r\n", "host:second.example"},
      {"DELETE / HTTP/1.1\r\nHost: :80\r\n\r\n", "none"},
      {"OPTIONS * HTTP/1.1\nHost: lf.example\r\n\r\n", "host:lf.example"},
      {"PATCH / HTTP/1.1\r\nX-Host: evil.example\r\n Host: folded.example\r\n\r\n", "none"},
      {"CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n", "host:a.example"},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", "none"},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", "none"},
      // An IPv6 literal: the address between the brackets, port or not.
      {"GET / HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\n\r\n", "host:2001:db8::1"},
      {"GET / HTTP/1.1\r\nHost: [2001:DB8::A]\r\n\r\n", "host:2001:db8::a"},
      {"GET / HTTP/1.1\r\nHost: [2001:db8::1\r\n\r\n", "none"},
      {"GET / HTTP/1.1\r\nHost: [::1]x.example\r\n\r\n", "none"},
      {"GET / HTTP/1.1\r\nHost: []:80\r\nHost: next.example\r\n\r\n", "host:next.example"},
      {"GET / HTTP/1.1\r\nHost: bad\xFFname\r\n\r\n", "host:bad\xEF\xBF\xBDname"},
      {"GET / HTTP/1.1\r\nHost: cut\xE2\x82.x\r\n\r\n", "host:cut\xEF\xBF\xBD.x"},
      {"GET / HTTP/1.1\r\nHost: late.example\r\n", "need"},
      {"GET / HTTP/1.1\r\nHost: a\x1b[2Jb.example\r\n\r\n", "none"},
      {"GET / HTTP/1.1\r\n\r\nHost: after.example\r\n\r\n", "none"},
      {"get / HTTP/1.1\r\nHost: lower.example\r\n\r\n", "none"},
      {"BREW /pot HTCPCP/1.0\r\nHost: tea.example\r\n\r\n", "none"},
      {"GE", "none"},
      {std::string("\x00\x01\x02", 3), "none"},
      {"SSH-2.0-OpenSSH_9.2\r\n", "none"},
  };
  // bytes_of keeps every byte of each request, including the NULs in the case built with an
  // explicit length.
  for (const auto& c : cases) EXPECT_EQ(parse(bytes_of(c.request)), c.want) << c.request;
}

TEST(SniHttp, HeadersThatNeverEndStopMattering) {
  std::string request = "GET / HTTP/1.1\r\nX-Filler: ";
  // resize pads the unfinished X-Filler value with 'a' up to exactly 16384 bytes. At that size the
  // parser still waits for more.
  request.resize(16384, 'a');
  EXPECT_EQ(parse(bytes_of(request)), "need");
  // At 16385 bytes without a blank line, the parser stops waiting and answers none. This limit
  // bounds how much it buffers for one connection.
  request += 'a';
  EXPECT_EQ(parse(bytes_of(request)), "none");
}

}  // namespace
