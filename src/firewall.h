#pragma once
// The Windows firewall and the relay. Every redirected connection reaches the
// relay as a new inbound connection from a remote address, and every
// redirected UDP flow as inbound datagrams, so the firewall must let inbound
// TCP and UDP to the relay's port in for this program. The two rules
// "Quillmesh" (one per protocol) do that (the installer makes them; every
// start makes or mends them before the relay listens, so Windows never asks). Block rules for the
// program under any name (Windows makes them when its prompt is cancelled or
// a network type is left unticked), "block all incoming connections" and a
// current network without an allowing rule beat it; they are found here from
// plain records and named. Nothing here stops the program: a failure is one
// log line.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/firewall.h"

namespace firewall {

inline constexpr const char* kRuleName = "Quillmesh";

// The rules for the program at `exe`: inbound TCP, and inbound UDP, to
// `port`, allowed, every network profile, enabled.
std::vector<platform::FirewallRule> relay_rules(const std::filesystem::path& exe, std::uint16_t port);

// Whether `existing` is `wanted` already: the same name and program (paths
// compared without regard to case or slash direction), scope, action,
// profiles, and enabled.
bool is_relay_rule(const platform::FirewallRule& existing, const platform::FirewallRule& wanted);

// Whether a rule's local ports take in `port`: "*" or empty, a number, a
// range "a-b", or a comma-separated list of these; keywords ("RPC", ...) never.
bool ports_cover(std::string_view ports, std::uint16_t port);

// What keeps inbound TCP or UDP to `port` of the program `program` out, one
// Russian phrase each: enabled inbound block rules for it or for every
// program (on any profile, their profiles named), "block all" on a current
// profile, a current profile with no enabled rule allowing one of the two,
// group policy overriding local rules. Empty when nothing does.
std::vector<std::string> blockers(const platform::FirewallFacts& facts, std::string_view program, std::uint16_t port);

// The phrases joined with "; ".
std::string joined(const std::vector<std::string>& phrases);

enum class Outcome { NotApplicable, Present, Created, Failed };

// At start, before the relay listens: makes each rule, or mends one of that
// name, program and protocol that differs (another port, switched off), then
// logs what still blocks the relay. Failures are logged too.
Outcome prepare(const std::filesystem::path& exe, std::uint16_t port,
                const std::function<void(std::string_view)>& log);

}  // namespace firewall
