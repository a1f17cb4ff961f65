/*
 * Makes sure the firewall lets inbound TCP and UDP reach the relay's port for this program, and
 * explains in Russian what still blocks it. prepare reads the firewall facts once, then passes
 * each wanted rule from relay_rules to make_or_mend. That step creates or updates the rule through
 * the platform calls and also edits the in-memory rule list. blockers then works on that edited
 * list, so a rule made moments earlier already counts as allowing. Program paths are compared
 * after lowercasing and turning '/' into '\\'.
 */
#include "firewall.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "paths.h"
#include "text.h"

namespace firewall {

namespace {

using platform::FirewallFacts;
using platform::FirewallRule;

// Only these three profile bits are ever compared or named, whatever other bits a profile mask
// carries.
constexpr std::uint32_t kThreeProfiles = platform::kProfileDomain | platform::kProfilePrivate | platform::kProfilePublic;

struct ProfileName {
  std::uint32_t type;
  const char* name;
};
constexpr std::array<ProfileName, 3> kProfileNames{{{platform::kProfileDomain, "доменная"},
                                                   {platform::kProfilePrivate, "частная"},
                                                   {platform::kProfilePublic, "общедоступная"}}};

// For example "C:/Apps/Q.exe" and "c:\apps\q.exe" both become "c:\apps\q.exe" and so count as the
// same program.
std::string normalised_path(std::string_view path) {
  std::string out = text::ascii_lower(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

bool same_program(std::string_view a, std::string_view b) { return normalised_path(a) == normalised_path(b); }

constexpr std::array<int, 2> kRelayProtocols{platform::kFirewallProtocolTcp, platform::kFirewallProtocolUdp};

// The rule touches this program's inbound `protocol` to `port`.
bool reaches(const FirewallRule& rule, std::string_view program, int protocol, std::uint16_t port) {
  // An empty program means every program; a rule tied to a service never counts, and a protocol of
  // "any" matches both TCP and UDP.
  return rule.enabled && rule.inbound && rule.service.empty() &&
         (rule.program.empty() || same_program(rule.program, program)) &&
         (rule.protocol == protocol || rule.protocol == platform::kFirewallProtocolAny) &&
         ports_cover(rule.local_ports, port);
}

bool reaches_relay(const FirewallRule& rule, std::string_view program, std::uint16_t port) {
  return std::any_of(kRelayProtocols.begin(), kRelayProtocols.end(),
                     [&](int protocol) { return reaches(rule, program, protocol, port); });
}

// Gives "все" when all three bits are set, else the set names in table order; private|public gives
// "частная, общедоступная", and no known bit gives an empty string.
std::string profile_list(std::uint32_t profiles) {
  if ((profiles & kThreeProfiles) == kThreeProfiles) return "все";
  std::string out;
  for (const ProfileName& p : kProfileNames) {
    if (!(profiles & p.type)) continue;
    if (!out.empty()) out += ", ";
    out += p.name;
  }
  return out;
}

// A type that is not exactly one of the three known bits gives "?".
const char* profile_name(std::uint32_t type) {
  for (const ProfileName& p : kProfileNames)
    if (p.type == type) return p.name;
  return "?";
}

// The profiles whose firewall is on (all of them when none was read).
std::uint32_t enabled_profiles(const FirewallFacts& facts) {
  if (facts.profiles.empty()) return kThreeProfiles;
  std::uint32_t on = 0;
  for (const auto& p : facts.profiles)
    if (p.enabled) on |= p.type;
  return on;
}

// At most five digits, so 99999 is the largest value and v cannot overflow; a sign, a space inside
// or any other character gives nothing.
std::optional<std::uint32_t> number(std::string_view s) {
  s = text::trim(s);
  if (s.empty() || s.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return v;
}

}  // namespace

// One rule per entry of kRelayProtocols, TCP first and then UDP; only the protocol differs between
// them.
std::vector<FirewallRule> relay_rules(const std::filesystem::path& exe, std::uint16_t port) {
  std::vector<FirewallRule> out;
  for (const int protocol : kRelayProtocols) {
    FirewallRule rule;
    rule.name = kRuleName;
    rule.program = utf8_of(exe);
    rule.inbound = true;
    rule.protocol = protocol;
    rule.local_ports = std::to_string(port);
    rule.profiles = platform::kProfilesAll;
    rule.allow = true;
    rule.enabled = true;
    rule.description = "Quillmesh: перехваченные соединения приходят к приёмнику программы как входящие";
    out.push_back(std::move(rule));
  }
  return out;
}

// Ports are compared as trimmed text, so "80,81" and "81,80" differ; profiles are compared on the
// three known bits only; the description is ignored.
bool is_relay_rule(const FirewallRule& existing, const FirewallRule& wanted) {
  return existing.name == wanted.name && same_program(existing.program, wanted.program) &&
         existing.inbound == wanted.inbound && existing.protocol == wanted.protocol &&
         text::trim(existing.local_ports) == text::trim(wanted.local_ports) &&
         (existing.profiles & kThreeProfiles) == (wanted.profiles & kThreeProfiles) &&
         existing.allow == wanted.allow && existing.enabled == wanted.enabled;
}

// For "80, 8000-8080" and port 8050, the piece "80" gives low = high = 80 and misses; the piece "
// 8000-8080" gives 8000..8080 and hits. A piece that does not parse, such as a keyword, is skipped
// rather than ending the scan.
bool ports_cover(std::string_view ports, std::uint16_t port) {
  ports = text::trim(ports);
  if (ports.empty() || ports == "*") return true;
  while (!ports.empty()) {
    const auto comma = ports.find(',');
    const std::string_view piece = ports.substr(0, comma);
    const auto dash = piece.find('-');
    const auto low = number(piece.substr(0, dash));
    const auto high = dash == std::string_view::npos ? low : number(piece.substr(dash + 1));
    if (low && high && *low <= port && port <= *high) return true;
    if (comma == std::string_view::npos) break;
    ports.remove_prefix(comma + 1);
  }
  return false;
}

std::vector<std::string> blockers(const FirewallFacts& facts, std::string_view program, std::uint16_t port) {
  std::vector<std::string> found;
  const std::uint32_t on = enabled_profiles(facts);
  if (on == 0) return found;  // the firewall is off everywhere

  // Block beats allow, on whichever network the rule is for: a rule for
  // public networks bites as soon as the machine joins one.
  for (const FirewallRule& rule : facts.rules) {
    if (rule.allow || !reaches_relay(rule, program, port) || !(rule.profiles & on)) continue;
    found.push_back(fmt::format("правило «{}» запрещает входящие соединения {} (сети: {})", rule.name,
                                rule.program.empty() ? "всем программам" : "Quillmesh", profile_list(rule.profiles)));
  }

  // Records a "block all" phrase so that the group-policy inbound block below is not reported a
  // second time.
  bool all_blocked = false;
  for (const auto& profile : facts.profiles) {
    // Only profiles that are current and have the firewall on are checked here; block rules above
    // counted on any enabled profile.
    if (!(profile.type & facts.current_profiles) || !profile.enabled) continue;
    if (profile.block_all_inbound) {
      all_blocked = true;
      found.push_back(
          fmt::format("для сети «{}» включён запрет всех входящих подключений", profile_name(profile.type)));
      continue;
    }
    // A profile that allows inbound by default needs no allowing rule.
    if (profile.inbound_allowed_by_default) continue;
    const auto allowed_for = [&](int protocol) {
      return std::any_of(facts.rules.begin(), facts.rules.end(), [&](const FirewallRule& rule) {
        return rule.allow && reaches(rule, program, protocol, port) && (rule.profiles & profile.type);
      });
    };
    // TCP and UDP must each have their own allowing rule for this profile; one missing protocol is
    // enough to report the profile.
    const bool allowed = std::all_of(kRelayProtocols.begin(), kRelayProtocols.end(), allowed_for);
    if (!allowed)
      found.push_back(fmt::format("для сети «{}» нет разрешающего правила (Quillmesh создаёт его при запуске)",
                                  profile_name(profile.type)));
  }

  if (facts.local_policy == platform::LocalPolicy::OverriddenByGroupPolicy)
    found.push_back("групповая политика не применяет разрешения, заданные на этом компьютере");
  else if (facts.local_policy == platform::LocalPolicy::InboundBlockedByGroupPolicy && !all_blocked)
    found.push_back("групповая политика запрещает входящие подключения");
  return found;
}

// An empty list gives an empty string.
std::string joined(const std::vector<std::string>& phrases) {
  std::string out;
  for (const auto& p : phrases) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

namespace {

// One rule of ours: kept when it is there already, else made (or an older
// one of that name, program and protocol mended); `rules` then holds it.
Outcome make_or_mend(std::vector<FirewallRule>& rules, const FirewallRule& wanted,
                     const std::function<void(std::string_view)>& log) {
  // A rule that already matches in full needs no platform call.
  if (std::any_of(rules.begin(), rules.end(), [&](const FirewallRule& r) { return is_relay_rule(r, wanted); }))
    return Outcome::Present;
  const auto ours = [&](const FirewallRule& r) {
    return r.name == wanted.name && r.protocol == wanted.protocol && same_program(r.program, wanted.program);
  };
  Result<void> made;
  // If an older rule of ours exists it is updated; when the update reports that 0 rules changed,
  // the rule is added instead.
  if (std::any_of(rules.begin(), rules.end(), ours)) {
    auto updated = platform::update_firewall_rules(wanted);
    if (!updated) made = fail(updated.error());
    else if (*updated == 0) made = platform::add_firewall_rule(wanted);
  } else {
    made = platform::add_firewall_rule(wanted);
  }
  if (!made) {
    const bool udp = wanted.protocol == platform::kFirewallProtocolUdp;
    log(fmt::format("не удалось создать правило брандмауэра Windows для приёмника {} ({}) — перехваченные {} "
                    "могут блокироваться",
                    udp ? "UDP" : "TCP", made.error(), udp ? "потоки UDP" : "соединения"));
    return Outcome::Failed;
  }
  // The in-memory list is changed to match what was written, so blockers sees the new rule and any
  // later check finds it Present.
  rules.erase(std::remove_if(rules.begin(), rules.end(), ours), rules.end());
  rules.push_back(wanted);
  return Outcome::Created;
}

}  // namespace

Outcome prepare(const std::filesystem::path& exe, std::uint16_t port,
                const std::function<void(std::string_view)>& log) {
  // Without a firewall nothing is read or written.
  if (!platform::has_firewall()) return Outcome::NotApplicable;
  auto facts = platform::read_firewall();
  if (!facts) {
    // Unread rules could already hold ours: adding one could duplicate it.
    log(fmt::format("не удалось прочитать правила брандмауэра Windows: {}", facts.error()));
    return Outcome::Failed;
  }
  Outcome outcome = Outcome::Present;
  for (const FirewallRule& wanted : relay_rules(exe, port)) {
    const Outcome made = make_or_mend(facts->rules, wanted, log);
    // Failed overrides everything, and Created overrides Present: TCP Created and then UDP Failed
    // gives Failed, while Present for both gives Present.
    if (made == Outcome::Failed || (made == Outcome::Created && outcome == Outcome::Present)) outcome = made;
  }
  // Blocker phrases are only logged; they never change the returned outcome.
  const auto found = blockers(*facts, utf8_of(exe), port);
  if (!found.empty())
    log(fmt::format("брандмауэр Windows не пропустит перехваченные соединения: {}", joined(found)));
  return outcome;
}

}  // namespace firewall
