/*
 * Unit tests for the rule engine. compile_host_pattern and parse_network turn config entries into
 * HostPattern and Network values. compile_rules turns Rule lists into a RuleSet of CompiledRule,
 * dropping disabled and unusable rules, and evaluate answers a RuleQuery with Matched, NoMatch or
 * NeedsHost. Rules are tried in order and the first one whose conditions all pass wins. NeedsHost
 * is returned only when nothing matched and some rule failed for lack of a host name alone. A
 * randomized case checks evaluate against reference_evaluate, a plain pattern-by-pattern scan, so
 * evaluate's indexed lookup must keep giving the same answers.
 */
#include "rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <re2/re2.h>

// Records below name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// Readable failure messages for answers.
void PrintTo(const Matched& m, std::ostream* os) {
  *os << "Matched{action " << static_cast<int>(m.action) << ", rule " << m.rule_index << "}";
}
// These overloads sit outside the anonymous namespace so that googletest can find them for the
// answer types by argument-dependent lookup, which gives readable failure output.
void PrintTo(const NoMatch&, std::ostream* os) { *os << "NoMatch"; }
void PrintTo(const NeedsHost&, std::ostream* os) { *os << "NeedsHost"; }

namespace {

using Kind = HostPattern::Kind;

// Fixed answers to compare against. RuleAnswer values are checked with EXPECT_EQ, so the variant
// and each alternative must support ==.
const RuleAnswer kNoMatch = NoMatch{};
const RuleAnswer kNeedsHost = NeedsHost{};
// The index is the position in set.rules, which counts only the rules compile_rules kept, not
// positions in the configured list.
RuleAnswer matched(Action action, std::size_t index) { return Matched{action, index}; }

// Joins string pieces into one string, used below for long names and composed patterns.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// Defaults give an enabled proxy rule, so a case sets only the action or the enabled flag when it
// needs to.
Rule make_rule(std::string name, Match match, Action action = Action::proxy, bool enabled = true) {
  Rule r;
  r.name = std::move(name);
  r.match = std::move(match);
  r.action = action;
  r.enabled = enabled;
  return r;
}

Rule host_rule(std::vector<std::string> hosts, Action action = Action::proxy) {
  Match m;
  m.host = std::move(hosts);
  return make_rule("hosts", std::move(m), action);
}

// dest_port is fixed at 443 and the rules built with host_rule have no port list, so only the host
// decides the outcome.
RuleQuery with_host(std::string_view host) {
  RuleQuery q;
  q.host = host;
  q.dest_port = 443;
  return q;
}

// The first octet goes in the top byte, the same layout parse_network returns. For example, ip(10,
// 1, 2, 3) is 0x0A010203.
constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// As the cases show, the entry is trimmed and then its form is chosen. Slashes at both ends with
// at least two characters make a regex kept as written. "||" makes a domain with dots stripped
// from both ends, and "*." makes subdomains. A star at both ends with at least three characters
// makes contains, and anything else is exact. Texts other than regex are lowered.
TEST(CompileHostPattern, PicksTheFormInOrderRegexDomainSubdomainsContainsExact) {
  struct Case {
    const char* entry;
    Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"  Example.COM \t", Kind::Exact, "example.com"},
      {"*.Example.com", Kind::Subdomains, "example.com"},
      {"||..Example.com..", Kind::Domain, "example.com"},
      {"*Goo*", Kind::Contains, "goo"},
      {"/Goo.+/", Kind::Regex, "Goo.+"},  // kept as written
      {"*.foo*", Kind::Subdomains, "foo*"},
      {"/", Kind::Exact, "/"},
      {"/abc", Kind::Exact, "/abc"},
      {"**", Kind::Exact, "**"},
      {"***", Kind::Contains, "*"},
      {"||", Kind::Domain, ""},
      {"*.", Kind::Subdomains, ""},
      {"//", Kind::Regex, ""},
      {"||/x/", Kind::Domain, "/x/"},
  };
  for (const auto& c : cases) {
    const auto p = compile_host_pattern(c.entry);
    ASSERT_TRUE(p) << c.entry;
    EXPECT_EQ(p->kind, c.kind) << c.entry;
    EXPECT_EQ(p->text, c.text) << c.entry;
    // Only Regex patterns carry a compiled expression, and every other kind leaves it null.
    EXPECT_EQ(p->regex != nullptr, c.kind == Kind::Regex) << c.entry;
  }
  // Entries that are blank after trimming, and expressions RE2 cannot compile, give no pattern at
  // all.
  for (const char* dropped : {"", "   ", "/(/", "/a[/", " /(?P<x/ "})
    EXPECT_FALSE(compile_host_pattern(dropped)) << dropped;
}

TEST(ParseNetwork, AcceptsDottedAddressWithOptionalPrefixOnly) {
  struct Case {
    const char* entry;
    std::optional<Network> want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", Network{ip(10, 0, 0, 0), 0xFF000000}},
      {"192.168.1.77/24", Network{ip(192, 168, 1, 0), 0xFFFFFF00}},
      {"10.1.2.3", Network{ip(10, 1, 2, 3), 0xFFFFFFFF}},
      {"10.1.2.3/32", Network{ip(10, 1, 2, 3), 0xFFFFFFFF}},
      {"10.1.2.3/+8", Network{ip(10, 0, 0, 0), 0xFF000000}},
      {"10.1.2.3/08", Network{ip(10, 0, 0, 0), 0xFF000000}},
      {" 172.16.5.4 /12", Network{ip(172, 16, 0, 0), 0xFFF00000}},
      {"255.255.255.255/1", Network{ip(128, 0, 0, 0), 0x80000000}},
      {"0.0.0.0/0", Network{0, 0}},
      {"9.9.9.9/0", Network{0, 0}},
      {"10.1.2.3/33", std::nullopt},
      {"10.1.2.300", std::nullopt},
      {"10.0.0.0/8 ", std::nullopt},
      {"10.0.0.0/ 8", std::nullopt},
      {"10.0.0.0/", std::nullopt},
      {"10.0.0.0/+", std::nullopt},
      {"10.0.0.0/-8", std::nullopt},
      {"10.0.0.0/8/8", std::nullopt},
      {"10.0.0.0/++8", std::nullopt},
      {"10.0.0.0/0x8", std::nullopt},
      {"10.0.0", std::nullopt},
      {"10.0.0.0.0", std::nullopt},
      {"10..0.0", std::nullopt},
      {"010.0.0.1", std::nullopt},
      {"1.2.3.4a", std::nullopt},
      {"1234.1.1.1", std::nullopt},
      {"::1", std::nullopt},
      {"2001:db8::/32", std::nullopt},
      {"", std::nullopt},
      {"/8", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_network(c.entry), c.want) << '"' << c.entry << '"';
}

// Domain matches the name itself or any name ending in a dot plus the text, which is why
// ".example.com" matches. Subdomains needs at least one character before that dot, so
// ".example.com" does not. Regex uses an unanchored partial match on the lowered name.
TEST(Evaluate, HostPatternsCompareWithTheLowerCaseNameWithoutTrailingDots) {
  struct Case {
    const char* pattern;
    const char* host;
    bool match;
  };
  const Case cases[] = {
      {"||example.com", "WWW.Example.COM.", true},
      {"||example.com", "example.com", true},
      {"||Example.com", "EXAMPLE.com...", true},
      {"||example.com", "notexample.com", false},
      {"||example.com", "example.com.evil", false},
      {"||example.com", ".example.com", true},
      {"*.example.com", "www.Example.com.", true},
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "example.com", false},
      {"*.example.com", "EXAMPLE.COM.", false},
      {"*.example.com", ".example.com", false},
      {"*.example.com", "wwwexample.com", false},
      {"*..com", "a..com", true},
      {"*.", "a.com", false},
      {"||", "a.com", false},
      {"||", "...", true},  // both empty
      {"*www*", "WWW.example.com.", true},
      {"*ample.c*", "www.EXAMPLE.com", true},
      {"*www*", "example.com", false},
      {"www.example.com", "WWW.Example.Com.", true},
      {"www.example.com", "www.example.com.au", false},
      {"www.example.com", "example.com", false},
      {"/^www\\./", "WWW.example.com", true},
      {"/xamp/", "example.com", true},  // not anchored
      {"/^xamp/", "example.com", false},
      {"/EXAMPLE/", "EXAMPLE.com", false},  // the host is lowered, the expression is not
      {"/(?i)EXAMPLE/", "EXAMPLE.com", true},
      {"/com$/", "example.com.", true},
      {"//", "anything.at.all", true},
      {"//", "", true},
  };
  for (const auto& c : cases) {
    // One rule per case, so any match must come back as proxy at index 0. The default action never
    // shows up as an answer.
    const RuleSet set = compile_rules({host_rule({c.pattern})}, Action::direct);
    ASSERT_EQ(set.rules.size(), 1u) << c.pattern;
    const RuleAnswer want = c.match ? matched(Action::proxy, 0) : kNoMatch;
    EXPECT_EQ(evaluate(set, with_host(c.host)), want) << c.pattern << " vs " << c.host;
  }
}

// Names and patterns of 300 characters must still be lowered and trimmed. The second host matches
// through the contains pattern, because "x." plus 300 'A' lowers to a name holding 300 'a', while
// 300 'b' matches neither pattern.
TEST(Evaluate, NamesLongerThanTheStackBufferStillMatch) {
  const std::string label(300, 'A');
  const RuleSet set = compile_rules({host_rule({"*.example.com", cat({"*", std::string(300, 'a'), "*"})})}, Action::direct);
  EXPECT_EQ(evaluate(set, with_host(label + ".Example.com.")), matched(Action::proxy, 0));
  EXPECT_EQ(evaluate(set, with_host(cat({"x.", label}))), matched(Action::proxy, 0));
  EXPECT_EQ(evaluate(set, with_host(std::string(300, 'b'))), kNoMatch);
}

// Only "порт" and "пустой процесс" survive. The disabled rule, the rule with no conditions, and
// the two rules whose every host or address entry was unusable are dropped, so the survivors sit
// at indexes 0 and 1.
TEST(CompileRules, DropsUnusableEntriesAndRulesAndIndexesOnlyWhatIsLeft) {
  Match bad_regex;
  bad_regex.host = {"/(unclosed/", "   "};
  Match bad_ip;
  bad_ip.ip = {"10.1.2.3/33", "10.1.2.300", "10.0.0.0/8 ", "fe80::1"};
  Match ports;
  ports.port = {443};
  Match empty_process;
  empty_process.process = {"  "};

  std::vector<Rule> rules = {
      make_rule("выключено", ports, Action::block, /*enabled=*/false),
      make_rule("плохое выражение", bad_regex),
      make_rule("плохие адреса", bad_ip),
      make_rule("пустое", Match{}),
      make_rule("порт", ports, Action::direct),
      make_rule("пустой процесс", empty_process, Action::block),
  };
  // The rule's outbound kind is carried over into the compiled rule.
  rules[4].outbound = OutboundKind::vless;
  const RuleSet set = compile_rules(rules, Action::block);

  ASSERT_EQ(set.rules.size(), 2u);
  EXPECT_EQ(set.default_action, Action::block);
  EXPECT_EQ(set.rules[0].name, "порт");
  EXPECT_EQ(set.rules[0].outbound, OutboundKind::vless);
  EXPECT_EQ(set.rules[0].ports, std::vector<std::uint16_t>{443});
  // An entry empty after trimming is still a process condition.
  EXPECT_EQ(set.rules[1].processes, (std::vector<ProcessEntry>{{false, ""}}));

  RuleQuery q;
  q.process_name = "app.exe";
  q.host = "anything.example";
  q.dest_addr = ip(10, 1, 2, 3);
  q.dest_port = 443;
  // Rule 0 matches on the port alone. With port 80 it fails, and "app.exe" does not equal the
  // empty process entry, so nothing matches. An empty process name then equals that entry.
  EXPECT_EQ(evaluate(set, q), matched(Action::direct, 0));
  q.dest_port = 80;
  EXPECT_EQ(evaluate(set, q), kNoMatch);  // the bad regex does not match everything
  q.process_name = "";
  EXPECT_EQ(evaluate(set, q), matched(Action::block, 1));
}

// A condition list that loses every entry must not fall out of the tests: the
// rule would then send everything its other conditions allow.
TEST(CompileRules, ListThatKeptNoEntryMakesTheRuleMatchNothing) {
  struct Case {
    const char* what;
    Match extra;
  };
  // Each case leaves one condition list of "узкое" with no usable entry. The whole rule is
  // dropped, so the query falls through to "позже", now at index 0, even when host and address
  // would have passed.
  const std::vector<Case> cases = {
      {"address with a trailing space", {.ip = {"10.0.0.0/8 "}}},
      {"only unusable addresses", {.ip = {"10.1.2.3/33", "fe80::1"}}},
      {"expression that does not compile", {.host = {"/(unclosed/"}}},
      {"blank site entries", {.host = {"  ", ""}}},
      {"sites lost, addresses kept", {.host = {"/(/"}, .ip = {"0.0.0.0/0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Match m = c.extra;
    m.process = {"app.exe"};
    Match later;
    later.process = {"app.exe"};
    const RuleSet set =
        compile_rules({make_rule("узкое", m, Action::proxy), make_rule("позже", later, Action::block)}, Action::direct);
    RuleQuery q;
    q.process_name = "app.exe";
    q.host = "www.example.com";
    q.dest_addr = ip(10, 1, 2, 3);
    q.dest_port = 443;
    ASSERT_EQ(set.rules.size(), 1u);
    EXPECT_EQ(evaluate(set, q), matched(Action::block, 0));
    q.host.reset();
    // Because the dropped rule is not consulted, its host list cannot turn a missing host into
    // NeedsHost.
    EXPECT_EQ(evaluate(set, q), matched(Action::block, 0));  // no NeedsHost either
  }
  // One usable entry is enough to keep the rule with that entry alone.
  Match partly;
  partly.process = {"app.exe"};
  partly.ip = {"10.0.0.0/8 ", "10.1.0.0/16"};
  const RuleSet set = compile_rules({make_rule("узкое", partly)}, Action::direct);
  RuleQuery q;
  q.process_name = "app.exe";
  q.dest_addr = ip(10, 1, 2, 3);
  EXPECT_EQ(evaluate(set, q), matched(Action::proxy, 0));
  q.dest_addr = ip(10, 2, 0, 1);
  EXPECT_EQ(evaluate(set, q), kNoMatch);
}

TEST(CompileRules, KeepsConfiguredHostOrderForDisplay) {
  // The hosts keep their configured order with the bad regex removed, rather than being grouped by
  // kind.
  const RuleSet set = compile_rules({host_rule({"/b/", "a.com", "*c*", "||d.com", "*.e.com", "/(/"})}, Action::direct);
  ASSERT_EQ(set.rules.size(), 1u);
  std::vector<Kind> kinds;
  for (const auto& h : set.rules[0].hosts) kinds.push_back(h.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Regex, Kind::Exact, Kind::Contains, Kind::Domain, Kind::Subdomains}));
}

// A host rule with a port, then a program rule, then an address rule.
class Decision : public ::testing::Test {
 protected:
  // The default action is direct, and the rules are ordered so that a host rule comes first, ahead
  // of a program rule.
  Decision() {
    Match sites;
    sites.host = {"||example.com"};
    sites.port = {443};
    Match program;
    program.process = {"Curl.EXE"};
    Match net;
    net.ip = {"203.0.113.0/24"};
    net.host = {"*.example.net"};
    set_ = compile_rules({make_rule("сайты", sites, Action::proxy), make_rule("curl", program, Action::direct),
                          make_rule("сеть", net, Action::block)},
                         Action::direct);
  }
  RuleSet set_;
};

// firefox.exe fails the program rule. On port 443 the first rule lacks only the name, giving
// NeedsHost. On port 80 the first rule fails its port, and the third rule fails its address before
// its host is looked at. With a matching address, the third rule lacks only the name.
TEST_F(Decision, NeedsHostOnlyWhenARulePassedEverythingButTheName) {
  RuleQuery q;
  q.process_name = "firefox.exe";
  q.dest_port = 443;
  EXPECT_EQ(evaluate(set_, q), kNeedsHost);
  q.dest_port = 80;  // the port already fails, so the name would not help
  EXPECT_EQ(evaluate(set_, q), kNoMatch);
  q.dest_addr = ip(203, 0, 113, 9);  // the address passes, the name is missing
  EXPECT_EQ(evaluate(set_, q), kNeedsHost);
  q.dest_addr = ip(198, 51, 100, 1);
  EXPECT_EQ(evaluate(set_, q), kNoMatch);
}

// Process entries were lowered at compile time, so "curl.exe" matches "Curl.EXE". The second rule
// matching beats the first rule's need for a name, and once a fitting host is given, the first
// rule wins by order.
TEST_F(Decision, ALaterMatchWinsOverNeedsHostAndTheFirstMatchWins) {
  RuleQuery q;
  q.process_name = "curl.exe";
  q.dest_port = 443;
  EXPECT_EQ(evaluate(set_, q), matched(Action::direct, 1));
  q.host = "API.Example.com.";
  EXPECT_EQ(evaluate(set_, q), matched(Action::proxy, 0));
  q.host = "other.org";
  EXPECT_EQ(evaluate(set_, q), matched(Action::direct, 1));
}

// Port 8080 rules out the first rule. The third rule's host fits, but without dest_addr its
// address condition fails, so the answer is NoMatch rather than a match or NeedsHost.
TEST_F(Decision, AddressRuleNeverMatchesWithoutAnAddress) {
  RuleQuery q;
  q.process_name = "x.exe";
  q.host = "www.example.net";
  q.dest_port = 8080;
  EXPECT_EQ(evaluate(set_, q), kNoMatch);
  q.dest_addr = ip(203, 0, 113, 200);
  EXPECT_EQ(evaluate(set_, q), matched(Action::block, 2));
}

// dest_addr is optional, and when it is absent even a /0 network fails. Any present address, from
// 0 up to 0xFFFFFFFF, passes under the zero mask.
TEST(Evaluate, WholeRangeNetworkMatchesEveryAddress) {
  Match m;
  m.ip = {"0.0.0.0/0"};
  const RuleSet set = compile_rules({make_rule("все", m)}, Action::direct);
  RuleQuery q;
  EXPECT_EQ(evaluate(set, q), kNoMatch);
  for (std::uint32_t a : {0u, ip(127, 0, 0, 1), ip(198, 18, 0, 2), 0xFFFFFFFFu}) {
    q.dest_addr = a;
    EXPECT_EQ(evaluate(set, q), matched(Action::proxy, 0)) << a;
  }
}

// Here the entries that contain a path separator become lowered path entries (true) and the other
// becomes a lowered name entry (false). The query's path is lowered before comparing, but its name
// is compared as given.
TEST(Evaluate, ProcessEntriesCompareNamesExactlyAndPathsInLowerCase) {
  Match m;
  m.process = {"  C:\\Program Files\\App\\App.EXE ", "/usr/bin/Curl", "Tool.EXE"};
  const RuleSet set = compile_rules({make_rule("программы", m)}, Action::direct);
  ASSERT_EQ(set.rules.size(), 1u);
  EXPECT_EQ(set.rules[0].processes,
            (std::vector<ProcessEntry>{{true, "c:\\program files\\app\\app.exe"}, {true, "/usr/bin/curl"}, {false, "tool.exe"}}));
  struct Case {
    const char* name;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"app.exe", "C:\\PROGRAM FILES\\APP\\APP.EXE", true},
      {"app.exe", "c:\\program files\\app\\app.exe", true},
      {"app.exe", "", false},  // the relay passes no path
      {"app.exe", "D:\\Program Files\\App\\App.exe", false},
      {"curl", "/USR/BIN/CURL", true},
      {"curl", "/usr/bin/curl2", false},
      {"tool.exe", "", true},
      {"TOOL.EXE", "", false},  // names arrive lower-cased; compared as given
      {"c:\\program files\\app\\app.exe", "", false},
  };
  for (const auto& c : cases) {
    RuleQuery q;
    q.process_name = c.name;
    q.process_path = c.path;
    const RuleAnswer want = c.match ? matched(Action::proxy, 0) : kNoMatch;
    EXPECT_EQ(evaluate(set, q), want) << c.name << " " << c.path;
  }
}

// The straightforward reading of the matching rules, one pattern after another.
bool reference_host_match(const HostPattern& p, const std::string& h) {
  const auto ends_with = [&](const std::string& suffix) {
    return h.size() >= suffix.size() && h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  switch (p.kind) {
    case Kind::Exact:
      return h == p.text;
    case Kind::Subdomains:
      return h.size() > p.text.size() + 1 && ends_with(cat({".", p.text}));
    case Kind::Domain:
      return h == p.text || ends_with(cat({".", p.text}));
    case Kind::Contains:
      return h.find(p.text) != std::string::npos;
    case Kind::Regex:
      return RE2::PartialMatch(h, *p.regex);
  }
  return false;
}

// Checks only ports and hosts, since the generated rules carry no other conditions. It keeps the
// same first-match and NeedsHost rules as evaluate, and lowers ASCII letters only.
RuleAnswer reference_evaluate(const RuleSet& set, const RuleQuery& q) {
  bool needs_host = false;
  for (std::size_t i = 0; i < set.rules.size(); ++i) {
    const CompiledRule& r = set.rules[i];
    if (!r.ports.empty() && std::find(r.ports.begin(), r.ports.end(), q.dest_port) == r.ports.end()) continue;
    if (!r.hosts.empty()) {
      if (!q.host) {
        needs_host = true;
        continue;
      }
      std::string h(*q.host);
      while (!h.empty() && h.back() == '.') h.pop_back();
      std::transform(h.begin(), h.end(), h.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
      if (std::none_of(r.hosts.begin(), r.hosts.end(), [&](const HostPattern& p) { return reference_host_match(p, h); }))
        continue;
    }
    return Matched{r.action, i};
  }
  if (needs_host) return NeedsHost{};
  return NoMatch{};
}

// Draws names from a small label set that includes an empty label, to give double dots, and a
// mixed-case label. This keeps matches between patterns and hosts frequent.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string name(int max_labels) {
    static const char* const kLabels[] = {"a", "b", "ab", "x", "com", "net", "Ex", "ru", "", "co"};
    std::string out;
    const int n = pick(1, max_labels);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += '.';
      out += kLabels[pick(0, 9)];
    }
    return out;
  }

  // Weights over ten draws: two exact, two subdomains, two domains with optional stray dots, one
  // contains, one regex (anchored one time in four), one space-padded exact, and one subdomains
  // whose text ends in a star.
  std::string pattern() {
    switch (pick(0, 9)) {
      case 0:
      case 1:
        return name(3);
      case 2:
      case 3:
        return cat({"*.", name(3)});
      case 4:
      case 5:
        return cat({"||", std::string(pick(0, 1), '.'), name(3), std::string(pick(0, 1), '.')});
      case 6:
        return cat({"*", name(2), "*"});
      case 7:
        return pick(0, 3) == 0 ? cat({"/^", name(2), "$/"}) : cat({"/", name(1), "\\.c/"});
      case 8:
        return cat({" ", name(2), " "});
      default:
        return cat({"*.", name(2), "*"});
    }
  }

  // Uppercases about a quarter of the letters, adds a leading dot one time in six, and one time in
  // three appends one or two trailing dots. This exercises the lowering and trimming that evaluate
  // must do.
  std::string host() {
    std::string h = name(5);
    for (char& c : h)
      if (pick(0, 3) == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (pick(0, 5) == 0) h = cat({".", h});
    h += std::string(pick(0, 2) == 0 ? pick(1, 2) : 0, '.');
    return h;
  }

  // Both bounds are inclusive.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  std::mt19937 rng_;
};

TEST(Evaluate, IndexedLookupAgreesWithPatternByPatternScan) {
  // The fixed seed makes a failing round repeatable. The first rule may hold up to 2000 patterns
  // so that large lists reach evaluate's index, and about one query in 21 leaves out the host so
  // that NeedsHost is exercised.
  Generator gen(20240611);
  for (int round = 0; round < 20; ++round) {
    std::vector<Rule> rules;
    const int n_rules = gen.pick(1, 12);
    for (int i = 0; i < n_rules; ++i) {
      Match m;
      const int n_patterns = gen.pick(0, i == 0 ? 2000 : 6);
      for (int k = 0; k < n_patterns; ++k) m.host.push_back(gen.pattern());
      if (gen.pick(0, 3) == 0) m.port = {static_cast<std::uint16_t>(gen.pick(80, 81))};
      rules.push_back(make_rule(cat({"r", std::to_string(i)}), m, static_cast<Action>(gen.pick(0, 2))));
    }
    const RuleSet set = compile_rules(rules, Action::direct);
    for (int k = 0; k < 2000; ++k) {
      const std::string host = gen.host();
      RuleQuery q;
      if (gen.pick(0, 20) != 0) q.host = host;
      q.dest_port = static_cast<std::uint16_t>(gen.pick(80, 81));
      ASSERT_EQ(evaluate(set, q), reference_evaluate(set, q)) << "round " << round << " host '" << host << "'";
    }
  }
}

}  // namespace
