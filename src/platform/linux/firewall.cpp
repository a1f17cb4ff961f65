/*
 * There is no Windows firewall here: has_firewall reports false, and every read or rule change
 * fails with the same message.
 */
#include "platform/firewall.h"

namespace platform {

bool has_firewall() { return false; }

Result<FirewallFacts> read_firewall() { return fail("нет брандмауэра Windows"); }

Result<void> add_firewall_rule(const FirewallRule&) { return fail("нет брандмауэра Windows"); }

Result<int> update_firewall_rules(const FirewallRule&) { return fail("нет брандмауэра Windows"); }

}  // namespace platform
