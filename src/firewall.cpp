#include "firewall.h"

#include <algorithm>

#include <fmt/format.h>

#include "paths.h"
#include "text.h"

namespace firewall {

platform::FirewallRule relay_rule(const std::filesystem::path& exe) {
  platform::FirewallRule rule;
  rule.name = kRuleName;
  rule.program = utf8_of(exe);
  rule.inbound = true;
  rule.protocol = platform::kFirewallProtocolTcp;
  rule.allow = true;
  rule.enabled = true;
  rule.description = "Quillmesh: перехваченные соединения приходят к приёмнику программы как входящие";
  return rule;
}

bool covered(const std::vector<platform::FirewallRule>& existing, const platform::FirewallRule& wanted) {
  return std::any_of(existing.begin(), existing.end(), [&](const platform::FirewallRule& r) {
    return text::ascii_lower(r.program) == text::ascii_lower(wanted.program) && r.inbound == wanted.inbound &&
           (r.protocol == wanted.protocol || r.protocol == platform::kFirewallProtocolAny) && r.allow && r.enabled;
  });
}

Outcome ensure_relay_rule(const std::filesystem::path& exe, const std::function<void(std::string_view)>& log) {
  if (!platform::has_firewall()) return Outcome::NotApplicable;
  const platform::FirewallRule wanted = relay_rule(exe);
  auto existing = platform::firewall_rules_named(wanted.name);
  if (!existing) {
    // Unread rules could already hold ours: adding one could duplicate it.
    log(fmt::format("не удалось прочитать правила брандмауэра Windows: {}", existing.error()));
    return Outcome::Failed;
  }
  if (covered(*existing, wanted)) return Outcome::Present;
  auto added = platform::add_firewall_rule(wanted);
  if (added) return Outcome::Created;
  log(fmt::format("не удалось создать правило брандмауэра Windows для приёмника ({}) — перехваченные соединения "
                  "могут блокироваться",
                  added.error()));
  return Outcome::Failed;
}

}  // namespace firewall
