#pragma once
// The compiled rule list and the route decision for one connection: the first
// enabled rule whose conditions all hold wins, else the default action.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "config.h"

namespace re2 {
class RE2;
}

// One configured program entry: trimmed, ASCII lower case. A path entry (it
// holds "\" or "/") is compared with the program's full path, any other with
// its file name.
struct ProcessEntry {
  bool is_path = false;
  std::string text;
  bool operator==(const ProcessEntry&) const = default;
};

// One site-name condition. `text` is lower case; for Regex it is the
// expression as written and `regex` holds it compiled (shared by every copy
// of the set and safe to use from many threads at once).
struct HostPattern {
  enum class Kind : std::uint8_t { Exact, Subdomains, Domain, Contains, Regex };
  Kind kind = Kind::Exact;
  std::string text;
  std::shared_ptr<const re2::RE2> regex;
};

// An IPv4 network; both fields in host byte order, `network` has every bit
// outside `mask` cleared.
struct Network {
  std::uint32_t network = 0;
  std::uint32_t mask = 0;
  bool operator==(const Network&) const = default;
};

// Hash of names that lets lookups take a string_view without building a string.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// The site-name conditions of one rule arranged for evaluation: exact,
// domain and subdomain texts in one hash map (a host costs one lookup per
// label whatever the number of patterns), the rest scanned in turn.
struct HostIndex {
  static constexpr std::uint8_t kExact = 1, kDomain = 2, kSubdomains = 4;
  std::unordered_map<std::string, std::uint8_t, NameHash, std::equal_to<>> names;
  std::vector<std::string> contains;
  std::vector<std::shared_ptr<const re2::RE2>> regexes;
};

struct CompiledRule {
  std::string name;
  std::vector<ProcessEntry> processes;
  std::vector<HostPattern> hosts;  // as configured, in order (for display)
  std::vector<Network> networks;
  std::vector<std::uint16_t> ports;
  Action action = Action::direct;
  std::optional<OutboundKind> outbound;
  HostIndex host_index;  // built from `hosts` by compile_rules; evaluate reads only this
  std::size_t source_index = 0;  // position among the configuration's rules
};

struct RuleSet {
  std::vector<CompiledRule> rules;  // enabled, usable rules in configuration order
  Action default_action = Action::direct;
};

// One connection as the caller sees it. The views must stay valid for the
// call. `process_name` is already lower case; `dest_addr` is in host byte
// order (192.0.2.1 is 0xC0000201).
struct RuleQuery {
  std::string_view process_name;
  std::string_view process_path;
  std::optional<std::string_view> host;
  std::uint16_t dest_port = 0;
  std::optional<std::uint32_t> dest_addr;
};

struct Matched {
  Action action = Action::direct;
  std::size_t rule_index = 0;  // position in RuleSet::rules
  bool operator==(const Matched&) const = default;
};
struct NoMatch {
  bool operator==(const NoMatch&) const = default;
};
// No rule matched, but one could only have been decided with a site name.
struct NeedsHost {
  bool operator==(const NeedsHost&) const = default;
};
using RuleAnswer = std::variant<Matched, NoMatch, NeedsHost>;

// Compiles the enabled rules; unusable entries are dropped silently, and so is
// a rule left without any condition or with a `host` or `ip` list that had
// entries and kept none (such a rule matches nothing). Never fails.
RuleSet compile_rules(const std::vector<Rule>& rules, Action default_action);

// The decision for one connection. Pure: no locks, no allocation for names
// up to 256 bytes.
RuleAnswer evaluate(const RuleSet& rule_set, const RuleQuery& query);

// One `host` entry in its compiled form; nothing for an empty entry or an
// expression that does not compile.
std::optional<HostPattern> compile_host_pattern(std::string_view entry);

// One `ip` entry: "a.b.c.d" or "a.b.c.d/n" (n 0..32, optional "+"); nothing
// when it does not parse.
std::optional<Network> parse_network(std::string_view entry);
