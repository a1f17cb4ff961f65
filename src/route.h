#pragma once
// Who a connection belongs to, which rule takes it and which way it goes.
// The interception engine asks it when a connection starts (redirect or
// not), the DNS and IPv6 layers when they mark a name or a port, and the
// relay when it opens the outgoing leg: one road from packet to route.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "nat.h"
#include "proc.h"
#include "rules.h"

class SharedState;

namespace route {

// The three ways out of the relay.
enum class Route : std::uint8_t { Outbound, Direct, Blocked };

// "прокси", "туннель", "туннель VLESS".
const char* display_name(OutboundKind kind);

// The way a rule action sends a connection.
constexpr Route of_action(Action action) {
  switch (action) {
    case Action::proxy: return Route::Outbound;
    case Action::direct: return Route::Direct;
    case Action::block: return Route::Blocked;
  }
  return Route::Direct;
}

// The program's own connections and the helper's are never taken.
bool is_own(const SharedState& state, std::uint32_t pid);

// The program of a process id (name and path empty when the process is
// unknown); nothing for the program's own connections and the helper's.
std::optional<ProcessInfo> program_of(SharedState& state, std::uint32_t pid);

// True when the file name is in the list, compared ignoring ASCII case; an
// empty name is in no list.
bool listed(std::string_view name, const std::vector<std::string>& names);

// How the engine takes a program's connection before any rule is asked.
enum class Reach {
  Untouched,  // excluded, or a browser while browsers are not routed
  ByRule,     // the rules alone decide
  Sniffed,    // a web port: taken even before the site name is known
};
Reach reach_of(const Config& config, std::string_view program, std::uint16_t dest_port);

// The action for the query: the matching rule's, or the default one when no
// rule matches; nothing while a rule that needs the site name might match.
std::optional<Action> action_for(const RuleSet& rules, const RuleQuery& query);

// True when a rule matches the query and sends it through the outbound; the
// default action does not count (DNS substitution and IPv6 marks).
bool proxied_by_rule(const SharedState& state, const RuleQuery& query);

// The relay's choice for an intercepted connection.
struct Decision {
  Route route = Route::Direct;
  std::string label;
  std::uint8_t rule_outbound = kNoOutbound;
};

// The way a connection meant for the outbound goes while the outbound does
// not answer: as the "Если узел недоступен" setting says.
Route while_outbound_down(const Config& config);

// The route for a table entry and the site name, if one is known; takes the
// configuration and rule-set read locks for the moment it needs them.
Decision decide(const SharedState& state, const NatEntry& entry, const std::optional<std::string>& host);

}  // namespace route
