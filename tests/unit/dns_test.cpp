/*
 * Tests the DNS helpers: the substitute address range, the table that gives names addresses in it,
 * the time-limited store of names learned from answers, and the parsers and builders for DNS
 * messages. Messages come either from captured fixtures in tests/fixtures or are assembled byte by
 * byte with query_with, labels and cat. Addresses are built by addr in network byte order.
 * LearnedNames takes a clock function, and FakeClock lets a test move time by changing its t
 * field.
 */
#include "dns.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The bytes are copied in the given order, so a.b.c.d sits in memory as written, in network order,
// whatever the host's endianness.
std::uint32_t addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::array<std::uint8_t, 4> bytes{a, b, c, d};
  std::uint32_t v;
  std::memcpy(&v, bytes.data(), 4);
  return v;
}

// Real messages captured from dnsmasq (tests/fixtures/capture_dns.py).
Bytes fixture(const char* name) {
  // QM_SOURCE_DIR comes from the build. A missing file is flagged here but still yields empty
  // bytes, so the callers' own checks fail as well.
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/fixtures/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A query header (ID 0xABCD, RD) with `qdcount`, then the raw question bytes.
Bytes query_with(const Bytes& question, std::uint16_t qdcount = 1) {
  // The QDCOUNT is written big-endian from qdcount, with the three other counts zero. The question
  // is appended raw, so tests can build malformed questions and counts that disagree with the
  // content.
  Bytes m{0xAB, 0xCD, 0x01, 0x00, static_cast<std::uint8_t>(qdcount >> 8), static_cast<std::uint8_t>(qdcount),
          0, 0, 0, 0, 0, 0};
  m.insert(m.end(), question.begin(), question.end());
  return m;
}

// Each part gets a length byte, and one zero byte ends the name: www, example, test becomes 3+1,
// 7+1, 4+1 and 1, or 18 bytes.
Bytes labels(const std::vector<std::string>& parts) {
  Bytes out;
  for (const auto& p : parts) {
    out.push_back(static_cast<std::uint8_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
  }
  out.push_back(0);
  return out;
}

// `a` is taken by value so it can be extended and returned without touching the caller's copy.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// QTYPE 1 (A) and QCLASS 1 (IN), each as a big-endian 16-bit field.
const Bytes kTypeAClassIn{0x00, 0x01, 0x00, 0x01};

struct FakeClock {
  // Starting a day after the epoch lets a test step back an hour without going below zero. The
  // returned lambda captures this, so the FakeClock must outlive whatever holds it.
  DnsClock::time_point t = DnsClock::time_point{} + std::chrono::hours(24);
  auto fn() {
    return [this] { return t; };
  }
};

TEST(IsSubstitute, CoversExactly198_18_0_2To198_19_255_254) {
  struct Case {
    std::uint32_t a;
    bool want;
  };
  const Case cases[] = {
      {addr(198, 18, 0, 1), false},     {addr(198, 18, 0, 2), true},      {addr(198, 18, 255, 255), true},
      {addr(198, 19, 0, 0), true},      {addr(198, 19, 255, 254), true},  {addr(198, 19, 255, 255), false},
      {addr(198, 20, 0, 0), false},     {addr(198, 17, 255, 255), false}, {addr(0, 0, 0, 0), false},
      {addr(255, 255, 255, 255), false}, {addr(2, 0, 18, 198), false},  // byte order matters
  };
  for (const auto& c : cases) EXPECT_EQ(dns::is_substitute(c.a), c.want) << std::hex << c.a;
}

// A repeated name gets its first address back. Both a free address inside the range and an address
// outside it have no name.
TEST(SubstituteTable, HandsOutAddressesInOrderAndKeepsThem) {
  SubstituteTable t;
  EXPECT_EQ(t.assign("one.example"), addr(198, 18, 0, 2));
  EXPECT_EQ(t.assign("two.example"), addr(198, 18, 0, 3));
  EXPECT_EQ(t.assign("one.example"), addr(198, 18, 0, 2));
  EXPECT_EQ(t.name_for(addr(198, 18, 0, 3)), "two.example");
  EXPECT_EQ(t.name_for(addr(198, 18, 0, 4)), std::nullopt);
  EXPECT_EQ(t.name_for(addr(203, 0, 113, 7)), std::nullopt);
}

// Names are stored lowercased with every trailing dot removed, so these spellings all share one
// address. A longer name still counts as a different name.
TEST(SubstituteTable, NormalisesCaseAndTrailingDots) {
  SubstituteTable t;
  const auto a = t.assign("www.example.com");
  for (const char* spelling : {"WWW.Example.COM.", "www.example.com..", "Www.Example.Com"})
    EXPECT_EQ(t.assign(spelling), a) << spelling;
  EXPECT_EQ(t.name_for(a), "www.example.com");
  EXPECT_NE(t.assign("www.example.com.x"), a);
}

TEST(SubstituteTable, WrapsAroundAndTheOldNameLosesItsAddress) {
  SubstituteTable t;
  std::uint32_t last = 0;
  for (std::uint32_t i = 0; i < dns::kSubstituteCount; ++i) last = t.assign("n" + std::to_string(i));
  EXPECT_EQ(last, addr(198, 19, 255, 254));
  EXPECT_EQ(t.name_for(addr(198, 18, 0, 2)), "n0");

  // The next new name wraps to the first address and evicts n0 from it.
  EXPECT_EQ(t.assign("wrapped"), addr(198, 18, 0, 2));
  EXPECT_EQ(t.name_for(addr(198, 18, 0, 2)), "wrapped");
  // n0 no longer holds 198.18.0.2: asking for it again hands out the next address.
  EXPECT_EQ(t.assign("n0"), addr(198, 18, 0, 3));
  EXPECT_EQ(t.name_for(addr(198, 18, 0, 3)), "n0");
  EXPECT_EQ(t.assign("n1"), addr(198, 18, 0, 4));  // n1 lost .3 to n0 in turn
  EXPECT_EQ(t.assign("n131068"), addr(198, 19, 255, 254));  // untouched names stay put
}

// A name still answers at 899 seconds and survives a purge, but at 900 both the lookup and the
// purge treat it as expired.
TEST(LearnedNames, AnswersBelow900SecondsAndPurgesAt900) {
  FakeClock clock;
  LearnedNames names(clock.fn());
  const auto a = addr(203, 0, 113, 7);
  names.learn(a, "www.example.test");
  EXPECT_EQ(names.name_of(addr(203, 0, 113, 8)), std::nullopt);

  clock.t += std::chrono::seconds(899);
  EXPECT_EQ(names.name_of(a), "www.example.test");
  names.purge();
  EXPECT_EQ(names.size(), 1u);

  clock.t += std::chrono::seconds(1);
  EXPECT_EQ(names.name_of(a), std::nullopt);
  names.purge();
  EXPECT_EQ(names.size(), 0u);
}

// The second learn resets the stamp: 1600 seconds after the first learn is only 800 after the
// second, so the name still answers.
TEST(LearnedNames, LearningAgainReplacesNameAndStamp) {
  FakeClock clock;
  LearnedNames names(clock.fn());
  const auto a = addr(203, 0, 113, 7);
  names.learn(a, "old.test");
  clock.t += std::chrono::seconds(800);
  names.learn(a, "new.test");
  clock.t += std::chrono::seconds(800);
  EXPECT_EQ(names.name_of(a), "new.test");
  // A stamp that lies after "now" still answers and survives a purge.
  clock.t -= std::chrono::seconds(3600);
  EXPECT_EQ(names.name_of(a), "new.test");
  names.purge();
  EXPECT_EQ(names.size(), 1u);
}

TEST(ParseQuery, ReadsRealQueries) {
  const auto ours = fixture("dns_query_a.bin");
  const auto q = dns::parse_query(ours);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->name, "www.example.test");
  EXPECT_EQ(q->qtype, 1);
  // For a bare query, end is the whole message, since nothing follows the question.
  EXPECT_EQ(q->end, ours.size());

  // As dnsmasq forwards it: mixed case and an OPT record after the question.
  const auto forwarded = fixture("dns_query_dnsmasq.bin");
  const auto f = dns::parse_query(forwarded);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "www.forward.test");
  EXPECT_EQ(f->qtype, 1);
  EXPECT_EQ(f->end, 12u + 18u + 4u);
  EXPECT_LT(f->end, forwarded.size());
}

TEST(ParseQuery, AcceptsOnlyOnePlainInQuestion) {
  const Bytes name = labels({"www", "example", "test"});
  auto response = query_with(cat(name, kTypeAClassIn));
  // Setting the top bit of byte 2 turns the message into a response, which parse_query must
  // refuse.
  response[2] |= 0x80;
  // 63+63+63+61 letters plus three dots is exactly 253 characters; name_254 adds one letter to
  // cross the limit.
  const Bytes name_253 = labels({std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'), std::string(61, 'd')});
  const Bytes name_254 = labels({std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'), std::string(62, 'd')});
  struct Case {
    const char* what;
    Bytes message;
    bool ok;
  };
  // Only one question may appear, with class IN, no compression pointer, labels of at most 63
  // bytes and everything inside the message. A header shorter than 12 bytes or a message with QR
  // set fails outright.
  const Case cases[] = {
      {"plain A query", query_with(cat(name, kTypeAClassIn)), true},
      {"root name", query_with(cat(Bytes{0}, kTypeAClassIn)), true},
      {"63-byte label", query_with(cat(labels({std::string(63, 'x')}), kTypeAClassIn)), true},
      {"253-byte name", query_with(cat(name_253, kTypeAClassIn)), true},
      {"254-byte name", query_with(cat(name_254, kTypeAClassIn)), false},
      {"64-byte label", query_with(cat(labels({std::string(64, 'x')}), kTypeAClassIn)), false},
      {"compression pointer", query_with(cat(Bytes{3, 'w', 'w', 'w', 0xC0, 0x0C}, kTypeAClassIn)), false},
      {"two questions", query_with(cat(cat(name, kTypeAClassIn), cat(name, kTypeAClassIn)), 2), false},
      {"no question", query_with({}, 0), false},
      {"class CH", query_with(cat(name, Bytes{0x00, 0x01, 0x00, 0x03})), false},
      {"response", response, false},
      {"header only, 11 bytes", Bytes{0xAB, 0xCD, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0}, false},
      {"label past the end", query_with(Bytes{5, 'a', 'b'}), false},
      {"no terminating zero", query_with(Bytes{3, 'w', 'w', 'w'}), false},
      {"class cut short", query_with(cat(name, Bytes{0x00, 0x01, 0x00})), false},
  };
  for (const auto& c : cases) EXPECT_EQ(dns::parse_query(c.message).has_value(), c.ok) << c.what;
}

// Only ASCII letters are lowered, so "Test" becomes "test" while non-ASCII bytes pass through.
// Each invalid UTF-8 stretch becomes the three-byte replacement sequence: a cut two-byte start
// gives one, and the surrogate gives one per byte.
TEST(ParseQuery, LowersAsciiOnlyAndReplacesBrokenUtf8) {
  struct Case {
    std::string label;
    std::string want;
  };
  const Case cases[] = {
      {"MiXeD", "mixed"},
      {"\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\x9F\xD1\x80\xD0\xB8"},  // "При" kept as is
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // cut sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& c : cases) {
    const auto q = dns::parse_query(query_with(cat(labels({c.label, "Test"}), kTypeAClassIn)));
    ASSERT_TRUE(q) << c.label;
    EXPECT_EQ(q->name, c.want + ".test");
  }
}

// Each A record is paired with the question name, not its owner, so records reached through a
// CNAME carry the asked name. AAAA-only answers and queries give nothing.
TEST(ParseAnswers, ReadsRealAnswers) {
  EXPECT_EQ(dns::parse_answers(fixture("dns_answer_a.bin")),
            (std::vector<DnsAddress>{{"www.example.test", addr(203, 0, 113, 7)}}));
  // CNAME to real.example.test, then two A records for the alias: both carry the asked name.
  EXPECT_EQ(dns::parse_answers(fixture("dns_answer_cname.bin")),
            (std::vector<DnsAddress>{{"cdn.example.test", addr(203, 0, 113, 8)},
                                     {"cdn.example.test", addr(203, 0, 113, 9)}}));
  EXPECT_TRUE(dns::parse_answers(fixture("dns_answer_aaaa.bin")).empty());
  EXPECT_TRUE(dns::parse_answers(fixture("dns_query_a.bin")).empty());  // not a response
}

// Every prefix of the message is tried. Up to size-16 no A record is complete. From there the
// first A record is whole and kept, while the second, cut short, is dropped.
TEST(ParseAnswers, TruncatedMessageKeepsWhatWasComplete) {
  const auto full = fixture("dns_answer_cname.bin");
  const auto all = dns::parse_answers(full);
  ASSERT_EQ(all.size(), 2u);
  // The two A records are the last 2 x 16 bytes.
  for (std::size_t len = 0; len < full.size(); ++len) {
    const auto got = dns::parse_answers(std::span(full).first(len));
    const std::size_t want = len >= full.size() - 16 ? 1 : 0;
    EXPECT_EQ(got.size(), want) << len;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], all[i]);
  }
}

// A response with one question "a" at offset 12 and one A record whose owner
// name takes `pointers` jumps: a pointer into a chain of pointers placed after
// the record, the chain ending at the question name.
Bytes answer_through_pointers(int pointers) {
  // A response with QDCOUNT 1 and ANCOUNT 1. The question takes offsets 12 to 18, and the 16-byte
  // record follows it, so the chain starts at 35.
  Bytes m{0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
  m.insert(m.end(), {1, 'a', 0, 0, 1, 0, 1});
  const std::size_t chain = m.size() + 16;  // just past the record
  auto pointer_to = [](std::size_t at) {
    return Bytes{static_cast<std::uint8_t>(0xC0 | (at >> 8)), static_cast<std::uint8_t>(at)};
  };
  // The record's owner points straight at the question for one jump; otherwise it points at the
  // last chain entry. For 3 jumps it goes from the record to 37, then 35, then 12.
  m = cat(m, pointer_to(pointers == 1 ? 12 : chain + 2 * static_cast<std::size_t>(pointers - 2)));
  // Type A, class IN, TTL 60, RDLENGTH 4, then the address 192.0.2.1.
  m.insert(m.end(), {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1});
  // Chain entry 0 points at the question, and each later entry at the one before it, giving
  // pointers - 1 more jumps.
  for (int i = 0; i + 1 < pointers; ++i) m = cat(m, pointer_to(i == 0 ? 12 : chain + 2 * static_cast<std::size_t>(i - 1)));
  return m;
}

TEST(ParseAnswers, FollowsAtMostSixteenPointers) {
  EXPECT_EQ(dns::parse_answers(answer_through_pointers(1)).size(), 1u);
  EXPECT_EQ(dns::parse_answers(answer_through_pointers(16)), (std::vector<DnsAddress>{{"a", addr(192, 0, 2, 1)}}));
  // A 17th jump drops the whole answer rather than the one name.
  EXPECT_TRUE(dns::parse_answers(answer_through_pointers(17)).empty());
}

TEST(ParseAnswers, RejectsLoopsAndBadStructure) {
  const auto good = fixture("dns_answer_a.bin");
  auto too_many_questions = good;
  // Byte 5 is the low byte of QDCOUNT; five questions run past the end of the message.
  too_many_questions[5] = 5;
  auto no_answers = good;
  no_answers[7] = 0;
  auto long_a = good;  // A record with 5 data bytes: the last is outside the message
  // The byte at size-5 is the low byte of the A record's RDLENGTH.
  long_a[good.size() - 5] = 5;

  // A pointer to itself in the question, and two pointers pointing at each other.
  const Bytes self_loop{0, 1, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 0xC0, 0x0C, 0, 1, 0, 1};
  // QDCOUNT is 0 and the answer's owner at offset 12 points to 14, which points back to 12.
  Bytes ping_pong{0, 1, 0x81, 0x80, 0, 0, 0, 1, 0, 0, 0, 0, 0xC0, 0x0E, 0xC0, 0x0C};
  ping_pong.insert(ping_pong.end(), {0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4});

  struct Case {
    const char* what;
    Bytes message;
  };
  const Case cases[] = {
      {"questions past the end", too_many_questions},
      {"ANCOUNT 0", no_answers},
      {"data past the end", long_a},
      {"pointer to itself", self_loop},
      {"pointers pointing at each other", ping_pong},
      {"pointer past the end", Bytes{0, 1, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 0xC0, 0xFF, 0, 1, 0, 1}},
      {"header only", Bytes(good.begin(), good.begin() + 12)},
      {"empty", Bytes{}},
  };
  // Any structural fault, including a loop or a pointer past the end, empties the whole result
  // instead of keeping earlier records.
  for (const auto& c : cases) EXPECT_TRUE(dns::parse_answers(c.message).empty()) << c.what;
}

TEST(ParseAnswers, WithoutQuestionTheNameIsEmptyAndOtherRecordsAreSkipped) {
  Bytes m{0, 1, 0x81, 0x80, 0, 0, 0, 3, 0, 0, 0, 0};
  const Bytes owner = labels({"x"});
  m = cat(m, cat(owner, Bytes{0, 28, 0, 1, 0, 0, 0, 1, 0, 16}));  // AAAA
  m.insert(m.end(), 16, 0x20);
  m = cat(m, cat(owner, Bytes{0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4, 5}));  // A with 5 bytes
  m = cat(m, cat(owner, Bytes{0, 1, 0, 3, 0, 0, 0, 1, 0, 4, 10, 0, 0, 1}));    // class is not looked at
  // Unlike data running past the end, a wrong-sized A record inside the message is skipped, not
  // fatal. Class is ignored, and with no question the name is empty.
  EXPECT_EQ(dns::parse_answers(m), (std::vector<DnsAddress>{{"", addr(10, 0, 0, 1)}}));
}

TEST(BuildAnswer, ARecordBytesExactly) {
  const auto query = fixture("dns_query_a.bin");  // ID 0x1234, RD set
  const auto q = dns::parse_query(query);
  ASSERT_TRUE(q);
  const auto reply = dns::build_a_answer(query, *q, addr(198, 18, 0, 2));
  Bytes want{0x12, 0x34, 0x81, 0x80, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  want.insert(want.end(), query.begin() + 12, query.end());
  // The answer's owner is a pointer to offset 12, the question name, followed by type A, class IN,
  // TTL 5, RDLENGTH 4 and the address.
  want.insert(want.end(), {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x04, 198, 18, 0, 2});
  EXPECT_EQ(reply, want);
  EXPECT_EQ(dns::parse_answers(reply), (std::vector<DnsAddress>{{"www.example.test", addr(198, 18, 0, 2)}}));
}

TEST(BuildAnswer, DropsWhatFollowsTheQuestionAndCopiesOnlyRd) {
  const auto forwarded = fixture("dns_query_dnsmasq.bin");  // carries an OPT record
  const auto q = dns::parse_query(forwarded);
  ASSERT_TRUE(q);
  const auto a = dns::build_a_answer(forwarded, *q, addr(198, 18, 0, 9));
  // The reply is cut at q->end, so the OPT record is dropped; only the 16-byte answer is added.
  ASSERT_EQ(a.size(), q->end + 16);
  EXPECT_EQ(a[10], 0);  // ARCOUNT
  EXPECT_EQ(a[11], 0);
  const auto e = dns::build_empty_answer(forwarded, *q);
  // The empty answer is the query up to q->end with response flags and a zero ARCOUNT; ANCOUNT
  // stays zero.
  Bytes want(forwarded.begin(), forwarded.begin() + static_cast<std::ptrdiff_t>(q->end));
  want[2] = 0x81;
  want[3] = 0x80;
  want[11] = 0;  // ARCOUNT was 1
  EXPECT_EQ(e, want);

  struct Case {
    std::uint8_t byte2, byte3, want2;
  };
  // Byte 2 of the reply is 0x80 plus only the low bit of the query's byte 2, so 0x78 gives 0x80
  // and 0x7F gives 0x81. Byte 3 is always 0x80.
  const Case cases[] = {{0x00, 0x00, 0x80}, {0x01, 0x10, 0x81}, {0x78, 0xFF, 0x80}, {0x7F, 0x20, 0x81}};
  for (const auto& c : cases) {
    auto query = fixture("dns_query_a.bin");
    query[2] = c.byte2;
    query[3] = c.byte3;
    // Built by hand so the flags can be changed without reparsing; end covers the whole fixture.
    const DnsQuery dq{"www.example.test", 1, query.size()};
    for (const auto& reply : {dns::build_a_answer(query, dq, addr(198, 18, 0, 2)), dns::build_empty_answer(query, dq)}) {
      ASSERT_GE(reply.size(), 12u);
      EXPECT_EQ(reply[2], c.want2) << int(c.byte2);
      EXPECT_EQ(reply[3], 0x80);
    }
  }
}

TEST(BuildAnswer, QueryThatDoesNotFitGivesNothing) {
  const auto query = fixture("dns_query_a.bin");
  // An end inside the 12-byte header or past the message makes both builders return empty output
  // rather than read out of range.
  for (std::size_t end : {std::size_t{0}, std::size_t{11}, query.size() + 1}) {
    const DnsQuery q{"x", 1, end};
    EXPECT_TRUE(dns::build_a_answer(query, q, addr(198, 18, 0, 2)).empty()) << end;
    EXPECT_TRUE(dns::build_empty_answer(query, q).empty()) << end;
  }
}

}  // namespace
