/*
 * Compiles user rules into matchers and tests queries against them in order. compile_rules drops
 * disabled rules, rules without conditions and rules whose host or IP list kept no entry. Each
 * host pattern becomes a regex, a domain, subdomains, a substring or an exact name, and is filed
 * in a map of flag bits, a substring list or a regex list. evaluate checks a rule's process, port,
 * network and host lists in that order: every non-empty list must hold and one entry in a list is
 * enough. It returns the first rule that matches, or NeedsHost when a host rule was skipped for
 * want of a name.
 */
#include "rules.h"

#include <re2/re2.h>

#include "ipv4.h"
#include "text.h"

namespace {

// Names up to this length are lower-cased on the stack.
constexpr std::size_t kStackName = 256;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// "n" or "+n", decimal, 0..32, nothing else.
std::optional<unsigned> parse_prefix(std::string_view s) {
  // A lone "+" is rejected by the next check; leading zeros pass, so "024" gives 24.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking on each digit keeps long inputs from overflowing: "0033" reaches 33 and is refused.
    if (value > 32) return std::nullopt;
  }
  return value;
}

ProcessEntry compile_process(std::string_view entry) {
  ProcessEntry out;
  out.text = text::ascii_lower(text::trim(entry));
  // An entry with a slash or backslash is compared with the full process path, any other with the
  // process name.
  out.is_path = out.text.find_first_of("\\/") != std::string::npos;
  return out;
}

void add_to_index(HostIndex& index, const HostPattern& p) {
  switch (p.kind) {
    case HostPattern::Kind::Exact:
      // Flags are OR-ed, so the same text can be Exact and Domain at once.
      index.names[p.text] |= HostIndex::kExact;
      break;
    case HostPattern::Kind::Domain:
      index.names[p.text] |= HostIndex::kDomain;
      break;
    case HostPattern::Kind::Subdomains:
      index.names[p.text] |= HostIndex::kSubdomains;
      break;
    case HostPattern::Kind::Contains:
      index.contains.push_back(p.text);
      break;
    case HostPattern::Kind::Regex:
      index.regexes.push_back(p.regex);
      break;
  }
}

bool process_matches(const ProcessEntry& e, const RuleQuery& q) {
  if (!e.is_path) return q.process_name == e.text;
  // The entry was lower-cased at compile time, so only the path is folded here.
  if (q.process_path.size() != e.text.size()) return false;
  for (std::size_t i = 0; i < e.text.size(); ++i)
    if (lower(q.process_path[i]) != e.text[i]) return false;
  return true;
}

bool host_matches(const HostIndex& index, std::string_view h) {
  if (!index.names.empty()) {
    const auto end = index.names.end();
    // Only Exact and Domain count on the whole name: "*.a.com" does not match "a.com" itself.
    if (auto it = index.names.find(h); it != end && (it->second & (HostIndex::kExact | HostIndex::kDomain)))
      return true;
    // Every text after a dot is a parent suffix; Subdomains wants at least one
    // character before that dot, Domain does not.
    for (std::size_t dot = h.find('.'); dot != std::string_view::npos; dot = h.find('.', dot + 1)) {
      const auto it = index.names.find(h.substr(dot + 1));
      if (it == end) continue;
      if (it->second & HostIndex::kDomain) return true;
      if ((it->second & HostIndex::kSubdomains) && dot > 0) return true;
    }
  }
  for (const auto& c : index.contains)
    if (h.find(c) != std::string_view::npos) return true;
  for (const auto& re : index.regexes)
    if (RE2::PartialMatch(re2::StringPiece(h.data(), h.size()), *re)) return true;
  return false;
}

// The host in the form every pattern is compared with: ASCII lower case,
// trailing dots removed. Written into `buf` when it fits.
std::string_view normalise_host(std::string_view host, char* buf) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  char* out = buf;
  // Names of up to kStackName bytes use the caller's buffer; longer ones use a per-thread string
  // that the next long name on the same thread overwrites.
  if (host.size() > kStackName) {
    thread_local std::string spill;
    spill.resize(host.size());
    out = spill.data();
  }
  for (std::size_t i = 0; i < host.size(); ++i) out[i] = lower(host[i]);
  return {out, host.size()};
}

}  // namespace

std::optional<HostPattern> compile_host_pattern(std::string_view entry) {
  const std::string_view t = text::trim(entry);
  if (t.empty()) return std::nullopt;
  HostPattern p;
  if (t.size() >= 2 && t.front() == '/' && t.back() == '/') {
    RE2::Options options;  // engine defaults; only the stderr noise is turned off
    options.set_log_errors(false);
    const std::string_view expr = t.substr(1, t.size() - 2);
    auto re = std::make_shared<const RE2>(re2::StringPiece(expr.data(), expr.size()), options);
    // An expression that does not compile drops the entry.
    if (!re->ok()) return std::nullopt;
    p.kind = HostPattern::Kind::Regex;
    p.text.assign(expr);
    p.regex = std::move(re);
  } else if (starts_with(t, "||")) {
    // "||.a.com." becomes "a.com".
    std::string_view d = t.substr(2);
    while (!d.empty() && d.front() == '.') d.remove_prefix(1);
    while (!d.empty() && d.back() == '.') d.remove_suffix(1);
    p.kind = HostPattern::Kind::Domain;
    p.text = text::ascii_lower(d);
  } else if (starts_with(t, "*.")) {
    p.kind = HostPattern::Kind::Subdomains;
    p.text = text::ascii_lower(t.substr(2));
  } else if (t.size() >= 3 && t.front() == '*' && t.back() == '*') {
    p.kind = HostPattern::Kind::Contains;
    p.text = text::ascii_lower(t.substr(1, t.size() - 2));
  } else {
    p.kind = HostPattern::Kind::Exact;
    p.text = text::ascii_lower(t);
  }
  return p;
}

std::optional<Network> parse_network(std::string_view entry) {
  const std::size_t slash = entry.find('/');
  // With no slash the whole entry is the address.
  const auto addr = ipv4::parse(text::trim(entry.substr(0, slash)));
  if (!addr) return std::nullopt;
  unsigned prefix = 32;
  if (slash != std::string_view::npos) {
    const auto n = parse_prefix(entry.substr(slash + 1));
    if (!n) return std::nullopt;
    prefix = *n;
  }
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return Network{*addr & mask, mask};
}

RuleSet compile_rules(const std::vector<Rule>& rules, Action default_action) {
  RuleSet set;
  set.default_action = default_action;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& rule = rules[i];
    if (!rule.enabled) continue;
    CompiledRule c;
    // source_index is the position in the full list, disabled rules included; Matched carries the
    // position in the compiled list.
    c.source_index = i;
    for (const auto& e : rule.match.process) c.processes.push_back(compile_process(e));
    for (const auto& e : rule.match.host)
      if (auto p = compile_host_pattern(e)) {
        add_to_index(c.host_index, *p);
        c.hosts.push_back(std::move(*p));
      }
    for (const auto& e : rule.match.ip)
      if (auto n = parse_network(e)) c.networks.push_back(*n);
    c.ports = rule.match.port;
    // A rule with no conditions is dropped rather than matching everything.
    if (c.processes.empty() && c.hosts.empty() && c.networks.empty() && c.ports.empty()) continue;
    // A list that had entries and kept none would drop out of the tests and
    // widen the rule to all its other conditions allow; it matches nothing.
    const bool hosts_lost = !rule.match.host.empty() && c.hosts.empty();
    const bool networks_lost = !rule.match.ip.empty() && c.networks.empty();
    if (hosts_lost || networks_lost) continue;
    c.name = rule.name;
    c.action = rule.action;
    c.outbound = rule.outbound;
    set.rules.push_back(std::move(c));
  }
  return set;
}

RuleAnswer evaluate(const RuleSet& rule_set, const RuleQuery& query) {
  bool needs_host = false;
  // The buffer lives for the whole call, so the normalised name stays valid for every rule.
  char buf[kStackName];
  std::optional<std::string_view> h;  // normalised on first use
  for (std::size_t i = 0; i < rule_set.rules.size(); ++i) {
    const CompiledRule& r = rule_set.rules[i];
    if (!r.processes.empty()) {
      bool any = false;
      for (const auto& e : r.processes)
        if ((any = process_matches(e, query))) break;
      if (!any) continue;
    }
    if (!r.ports.empty()) {
      bool any = false;
      for (auto p : r.ports)
        if ((any = p == query.dest_port)) break;
      if (!any) continue;
    }
    if (!r.networks.empty()) {
      // A rule with networks cannot match a query that has no address.
      if (!query.dest_addr) continue;
      bool any = false;
      for (const auto& n : r.networks)
        if ((any = (*query.dest_addr & n.mask) == n.network)) break;
      if (!any) continue;
    }
    if (!r.hosts.empty()) {
      // Only this rule is skipped: a later rule without host conditions can still match and wins
      // over NeedsHost.
      if (!query.host) {
        needs_host = true;
        continue;
      }
      if (!h) h = normalise_host(*query.host, buf);
      if (!host_matches(r.host_index, *h)) continue;
    }
    return Matched{r.action, i};
  }
  if (needs_host) return NeedsHost{};
  return NoMatch{};
}
