#pragma once
// Windows Defender Firewall: its rules and the state of its network profiles,
// read and changed through the firewall's own interface. Elsewhere there is
// no such firewall: `has_firewall` is false.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace platform {

inline constexpr int kFirewallProtocolTcp = 6;
inline constexpr int kFirewallProtocolUdp = 17;
inline constexpr int kFirewallProtocolAny = 256;

// Network profiles, as bits: one rule or one current network may carry several.
inline constexpr std::uint32_t kProfileDomain = 0x1;
inline constexpr std::uint32_t kProfilePrivate = 0x2;
inline constexpr std::uint32_t kProfilePublic = 0x4;
inline constexpr std::uint32_t kProfilesAll = 0x7FFFFFFF;

struct FirewallRule {
  std::string name;
  std::string program;  // full path of the program the rule is for, variables expanded; empty: any
  std::string service;  // the service the rule is limited to; empty: none
  bool inbound = true;
  int protocol = kFirewallProtocolTcp;
  std::string local_ports;  // "*" or empty: any; else "34567", "80,443", "5000-5010", or a keyword
  std::uint32_t profiles = kProfilesAll;
  bool allow = true;
  bool enabled = true;
  std::string description;
  bool operator==(const FirewallRule&) const = default;
};

// One network profile's own settings.
struct FirewallProfile {
  std::uint32_t type = 0;  // one of the kProfile bits
  bool enabled = true;
  bool block_all_inbound = false;  // "block all incoming connections", allowed programs included
  bool inbound_allowed_by_default = false;
};

// What the local policy may do next to group policy.
enum class LocalPolicy { Applies, OverriddenByGroupPolicy, InboundBlockedByGroupPolicy };

struct FirewallFacts {
  std::uint32_t current_profiles = 0;  // the profiles of the networks connected now
  std::vector<FirewallProfile> profiles;  // domain, private, public
  LocalPolicy local_policy = LocalPolicy::Applies;
  std::vector<FirewallRule> rules;  // every rule of the local store
};

bool has_firewall();

// The rules and the profiles, or the system's reason.
Result<FirewallFacts> read_firewall();

// Adds the rule, or returns the system's reason.
Result<void> add_firewall_rule(const FirewallRule& rule);

// Gives every rule named `wanted.name` for the program `wanted.program` and
// the protocol `wanted.protocol` the scope, action, profiles and state of
// `wanted`; the number changed, or the
// system's reason.
Result<int> update_firewall_rules(const FirewallRule& wanted);

}  // namespace platform
