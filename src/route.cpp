/*
 * Maps a connection to its route. is_own and program_of set aside the program's own and helper
 * processes, and reach_of uses the browser and exclusion lists to decide whether a program is
 * taken at all. action_for and proxied_by_rule each reduce one evaluate answer to an action or a
 * yes/no. decide builds a RuleQuery from a table entry, evaluates it inside the configuration and
 * rule-set callback, and labels the result with the rule's name or a fixed text. Last, it swaps
 * any Outbound route for the configured fallback while the outbound is not alive.
 */
#include "route.h"

#include <variant>

#include "ipv4.h"
#include "state.h"

namespace route {

namespace {

constexpr std::uint16_t kHttps = 443;
constexpr std::uint16_t kHttp = 80;

bool is_web_port(std::uint16_t port) { return port == kHttps || port == kHttp; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

const char* display_name(OutboundKind kind) {
  switch (kind) {
    case OutboundKind::socks5: return "прокси";
    case OutboundKind::trojan: return "туннель";
    case OutboundKind::vless: return "туннель VLESS";
  }
  // Reached only for a value outside the three enumerators.
  return "прокси";
}

Route while_outbound_down(const Config& config) {
  return config.on_proxy_down == OnProxyDown::direct ? Route::Direct : Route::Blocked;
}

bool is_own(const SharedState& state, std::uint32_t pid) {
  const std::uint32_t helper = state.helper_pid();
  // A helper id of zero stands for no helper, so a connection with process id 0 is not counted as
  // the helper's.
  return pid == state.program_pid() || (helper != 0 && pid == helper);
}

std::optional<ProcessInfo> program_of(SharedState& state, std::uint32_t pid) {
  if (is_own(state, pid)) return std::nullopt;
  // An unknown process yields an empty ProcessInfo rather than nothing, so nothing always means
  // the program's own or the helper's connection.
  return state.processes.process_of(pid).value_or(ProcessInfo{});
}

bool listed(std::string_view name, const std::vector<std::string>& names) {
  if (name.empty()) return false;
  for (const auto& candidate : names) {
    if (candidate.size() != name.size()) continue;
    bool same = true;
    // Lengths are checked first; only ASCII letters fold, so other bytes must be equal.
    for (std::size_t i = 0; same && i < name.size(); ++i) same = ascii_lower(candidate[i]) == ascii_lower(name[i]);
    if (same) return true;
  }
  return false;
}

Reach reach_of(const Config& config, std::string_view program, std::uint16_t dest_port) {
  // With port 443: a browser while browsers are routed is Sniffed; another program is then ByRule;
  // with browsers not routed, the browser is Untouched and the other program is Sniffed. A listed
  // browser also passes through the exclusion check.
  bool sniffed = is_web_port(dest_port);
  if (listed(program, config.browser_processes)) {
    if (!config.route_browsers) return Reach::Untouched;
  } else {
    // Other programs' web traffic waits for its site name only while the
    // browsers' does not.
    sniffed = sniffed && !config.route_browsers;
  }
  if (listed(program, config.excluded_processes)) return Reach::Untouched;
  return sniffed ? Reach::Sniffed : Reach::ByRule;
}

std::optional<Action> action_for(const RuleSet& rules, const RuleQuery& query) {
  const RuleAnswer answer = evaluate(rules, query);
  if (const auto* matched = std::get_if<Matched>(&answer)) return matched->action;
  if (std::holds_alternative<NoMatch>(answer)) return rules.default_action;
  // Only NeedsHost is left here, and it gives nothing.
  return std::nullopt;
}

bool proxied_by_rule(const SharedState& state, const RuleQuery& query) {
  const RuleAnswer answer = state.evaluate(query);
  const auto* matched = std::get_if<Matched>(&answer);
  // NoMatch and NeedsHost both give false, so a default proxy action never counts.
  return matched && of_action(matched->action) == Route::Outbound;
}

Decision decide(const SharedState& state, const NatEntry& entry, const std::optional<std::string>& host) {
  RuleQuery query;
  query.process_name = entry.process;
  if (host) query.host = *host;
  query.dest_port = entry.dest_port;
  query.dest_addr = ipv4::to_host(entry.dest_addr);

  return state.with_config_and_rules([&](const Config& config, const RuleSet& rules) {
    Decision d;
    const auto take_rule = [&](std::size_t index) {
      if (index < rules.rules.size()) {
        const CompiledRule& rule = rules.rules[index];
        d.label = rule.name;
        d.rule_outbound = rule.outbound ? static_cast<std::uint8_t>(*rule.outbound) : kNoOutbound;
      } else {
        d.label = "—";
      }
    };
    const RuleAnswer answer = evaluate(rules, query);
    // evaluate reports NeedsHost only when the query has no host, so the last branch below is
    // reached only without a site name.
    if (host || entry.verdict != NatVerdict::Redirect) {
      if (const auto* m = std::get_if<Matched>(&answer)) {
        d.route = of_action(m->action);
        take_rule(m->rule_index);
      } else if (std::holds_alternative<NoMatch>(answer)) {
        d.route = of_action(config.default_action);
        d.label = "по умолчанию";
      } else {
        d.label = "имя хоста неизвестно";
        d.route = entry.verdict != NatVerdict::Redirect ? Route::Direct : Route::Outbound;
      }
    } else {
      // The engine redirected it on its own decision; the answer only names it.
      d.route = Route::Outbound;
      if (const auto* m = std::get_if<Matched>(&answer))
        take_rule(m->rule_index);
      else
        d.label = "правило перехвата";
    }
    // Also covers the redirected branch, which always picks Outbound.
    if (d.route == Route::Outbound && !state.outbound_alive()) d.route = while_outbound_down(config);
    return d;
  });
}

}  // namespace route
