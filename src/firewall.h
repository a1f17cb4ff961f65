#pragma once
// The inbound allow rule the relay needs on Windows: every redirected
// connection reaches the relay as a new inbound connection from a remote
// address, which Windows Defender Firewall would otherwise prompt for or
// silently block. Made once at the start of interception; never duplicated;
// a failure is one log line and the program goes on.

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/firewall.h"

namespace firewall {

inline constexpr const char* kRuleName = "Quillmesh";

// What the rule for the program at `exe` holds.
platform::FirewallRule relay_rule(const std::filesystem::path& exe);

// Whether one of `existing` already does what `wanted` asks (same program,
// paths compared without regard to case; inbound; TCP or any protocol;
// allow; enabled).
bool covered(const std::vector<platform::FirewallRule>& existing, const platform::FirewallRule& wanted);

enum class Outcome { NotApplicable, Present, Created, Failed };

// Looks for the rule and creates it when missing; logs a failure.
Outcome ensure_relay_rule(const std::filesystem::path& exe, const std::function<void(std::string_view)>& log);

}  // namespace firewall
