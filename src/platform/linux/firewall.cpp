#include "platform/firewall.h"

namespace platform {

bool has_firewall() { return false; }

Result<std::vector<FirewallRule>> firewall_rules_named(std::string_view) { return std::vector<FirewallRule>{}; }

Result<void> add_firewall_rule(const FirewallRule&) { return fail("нет брандмауэра Windows"); }

}  // namespace platform
