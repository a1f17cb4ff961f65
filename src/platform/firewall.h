#pragma once
// Windows Defender Firewall rules, read and added through the firewall's own
// interface. Elsewhere there is no such firewall: `has_firewall` is false.

#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace platform {

inline constexpr int kFirewallProtocolTcp = 6;
inline constexpr int kFirewallProtocolAny = 256;

struct FirewallRule {
  std::string name;
  std::string program;  // full path of the program the rule is for; empty: any
  bool inbound = true;
  int protocol = kFirewallProtocolTcp;
  bool allow = true;
  bool enabled = true;
  std::string description;
  bool operator==(const FirewallRule&) const = default;
};

bool has_firewall();

// The rules whose name is `name`, or the system's reason.
Result<std::vector<FirewallRule>> firewall_rules_named(std::string_view name);

// Adds the rule for every network profile, or returns the system's reason.
Result<void> add_firewall_rule(const FirewallRule& rule);

}  // namespace platform
