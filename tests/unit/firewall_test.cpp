/*
 * Checks the firewall module's logic that needs no live firewall. relay_rules builds the rules the
 * relay wants. is_relay_rule decides whether an existing rule already is one of them, and
 * ports_cover reads a Windows local-ports string. blockers turns a FirewallFacts snapshot into the
 * exact messages explaining what keeps redirected connections out. The helpers rule() and
 * machine() build those snapshots from a few fields. The last test checks that prepare does
 * nothing on a system without a Windows firewall.
 */
#include "firewall.h"

#include <gtest/gtest.h>

#include "paths.h"

// The rule the relay needs, when an existing rule already is it, and what in
// the firewall's rules and profiles keeps redirected connections out.

namespace {

using platform::FirewallFacts;
using platform::FirewallProfile;
using platform::FirewallRule;

// The relay program's path; cases below give it in other letter case and with forward slashes and
// still expect a match, so the comparison ignores both.
const char* const kExe = "C:\\Program Files\\Quillmesh\\quillmesh.exe";
// Chosen so that 34566, 34568 and 345670 (which only starts with these digits) probe the edges of
// the port matching.
constexpr std::uint16_t kPort = 34567;

// The order is fixed at TCP then UDP, since the verdict test takes element 0 as the TCP rule;
// every other field is shared, and the port is written as its decimal string.
TEST(FirewallRule, AllowsInboundTcpAndUdpToTheRelayPortOfTheProgramItself) {
  const std::vector<FirewallRule> rules = firewall::relay_rules(path_from_utf8(kExe), kPort);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].protocol, platform::kFirewallProtocolTcp);
  EXPECT_EQ(rules[1].protocol, platform::kFirewallProtocolUdp);
  for (const FirewallRule& rule : rules) {
    EXPECT_EQ(rule.name, "Quillmesh");
    EXPECT_EQ(rule.program, kExe);
    EXPECT_TRUE(rule.inbound);
    EXPECT_EQ(rule.local_ports, "34567");
    EXPECT_EQ(rule.profiles, platform::kProfilesAll);
    EXPECT_TRUE(rule.allow);
    EXPECT_TRUE(rule.enabled);
    EXPECT_FALSE(rule.description.empty());
  }
}

// An existing rule stands in for the wanted one only when protocol, ports, profile set, name,
// program location, direction, action and enabled state all match; description, path case and
// slash style may differ, and profiles 7 counts the same as kProfilesAll.
TEST(FirewallRule, AnExistingRuleIsOursOnlyWithTheSameScope) {
  const FirewallRule wanted = firewall::relay_rules(path_from_utf8(kExe), kPort)[0];
  struct Case {
    const char* what;
    void (*change)(FirewallRule&);
    bool same;
  };
  const Case cases[] = {
      {"the same rule", [](FirewallRule&) {}, true},
      {"path in other case and slashes", [](FirewallRule& r) { r.program = "c:/PROGRAM FILES/quillmesh/QUILLMESH.EXE"; }, true},
      {"another description", [](FirewallRule& r) { r.description = "old"; }, true},
      {"all profiles as three bits", [](FirewallRule& r) { r.profiles = 7; }, true},
      // An older, wider rule of ours is narrowed, not kept.
      {"any protocol", [](FirewallRule& r) { r.protocol = platform::kFirewallProtocolAny; }, false},
      {"the other protocol", [](FirewallRule& r) { r.protocol = platform::kFirewallProtocolUdp; }, false},
      {"any port", [](FirewallRule& r) { r.local_ports = "*"; }, false},
      {"another port", [](FirewallRule& r) { r.local_ports = "34568"; }, false},
      {"only private networks", [](FirewallRule& r) { r.profiles = platform::kProfilePrivate; }, false},
      {"another name", [](FirewallRule& r) { r.name = "quillmesh.exe"; }, false},
      {"the program moved", [](FirewallRule& r) { r.program = "D:\\Quillmesh\\quillmesh.exe"; }, false},
      {"outbound", [](FirewallRule& r) { r.inbound = false; }, false},
      {"block", [](FirewallRule& r) { r.allow = false; }, false},
      {"switched off", [](FirewallRule& r) { r.enabled = false; }, false},
  };
  // Each case starts from a fresh copy of the wanted rule, so exactly one change is tested at a
  // time.
  for (const Case& c : cases) {
    FirewallRule existing = wanted;
    c.change(existing);
    EXPECT_EQ(firewall::is_relay_rule(existing, wanted), c.same) << c.what;
  }
}

// Empty and "*" cover every port; lists are comma separated with optional spaces, and ranges are
// inclusive, so 30000-40000 covers 34567 while 1-34566 stops one short; keywords, an open-ended
// "34567-", a bare comma and 345670 cover nothing.
TEST(FirewallRule, LocalPortsAsWindowsWritesThem) {
  struct Case {
    const char* ports;
    bool covers;
  };
  const Case cases[] = {{"", true},           {"*", true},           {"34567", true},       {" 34567 ", true},
                        {"80,443,34567", true}, {"30000-40000", true}, {"80, 34000-35000", true}, {"34568", false},
                        {"1-34566", false},   {"RPC", false},        {"RPC-EPMap", false},  {"345670", false},
                        {"34567-", false},    {",", false}};
  for (const Case& c : cases) EXPECT_EQ(firewall::ports_cover(c.ports, kPort), c.covers) << "\"" << c.ports << "\"";
}

// --- the verdict ------------------------------------------------------------------

FirewallRule rule(std::string name, std::string program, bool allow, std::uint32_t profiles = platform::kProfilesAll) {
  // Relies on a default FirewallRule being inbound and enabled, which the cases that switch those
  // off depend on; any protocol and "*" ports make the rule reach both relay protocols unless a
  // case narrows it.
  FirewallRule r;
  r.name = std::move(name);
  r.program = std::move(program);
  r.allow = allow;
  r.profiles = profiles;
  r.protocol = platform::kFirewallProtocolAny;
  r.local_ports = "*";
  return r;
}

// A machine on one public network, the firewall on everywhere with its defaults.
FirewallFacts machine(std::vector<FirewallRule> rules, std::uint32_t current = platform::kProfilePublic) {
  // current_profiles is a bitmask of the networks connected now, public alone unless a case passes
  // another.
  FirewallFacts f;
  f.current_profiles = current;
  // Pushed in domain, private, public order, so the cases below index profiles[1] as private and
  // profiles[2] as public.
  for (const std::uint32_t type : {platform::kProfileDomain, platform::kProfilePrivate, platform::kProfilePublic})
    f.profiles.push_back(FirewallProfile{type, true, false, false});
  f.rules = std::move(rules);
  return f;
}

// Each case lists the exact messages blockers returns, in order, and an empty list means nothing
// keeps the relay out. An enabled inbound block counts for this program or for every program, on
// any profile, even one not connected now, when its protocol and ports include the relay's.
// Block-all counts only on the current profile. A firewall off everywhere, or a profile open by
// default, needs no allow rule.
TEST(FirewallVerdict, WhatKeepsTheRelayOut) {
  const std::vector<FirewallRule> ours = firewall::relay_rules(path_from_utf8(kExe), kPort);
  const FirewallRule& ours_tcp = ours[0];
  // Puts our two relay rules first, so a case only adds the rules under test and any blocker comes
  // from them rather than from a missing allow.
  const auto with_ours = [&](std::vector<FirewallRule> more) {
    more.insert(more.begin(), ours.begin(), ours.end());
    return machine(std::move(more));
  };
  struct Case {
    const char* what;
    FirewallFacts facts;
    std::vector<std::string> blockers;
  };
  FirewallRule disabled_block = rule("quillmesh.exe", kExe, false);
  disabled_block.enabled = false;
  FirewallRule udp_block = rule("quillmesh.exe UDP", kExe, false);
  udp_block.protocol = platform::kFirewallProtocolUdp;
  FirewallRule other_protocol_block = rule("ICMP", kExe, false);
  // Protocol 1 is expected to match neither relay protocol, so this block passes the relay by.
  other_protocol_block.protocol = 1;
  FirewallRule outbound_block = rule("quillmesh.exe", kExe, false);
  outbound_block.inbound = false;
  FirewallRule other_port_block = rule("порт 80", kExe, false);
  other_port_block.local_ports = "80";
  // The program is empty, but the service scope keeps this block from counting as a block for
  // every program.
  FirewallRule service_block = rule("служба", "", false);
  service_block.service = "Dnscache";
  FirewallFacts block_all_public = machine(ours);
  block_all_public.profiles[2].block_all_inbound = true;
  FirewallFacts block_all_private_only = machine(ours);
  block_all_private_only.profiles[1].block_all_inbound = true;
  // Holds an enabled block for the program itself, yet with every profile disabled no blocker is
  // reported.
  FirewallFacts firewall_off = machine({rule("quillmesh.exe", kExe, false)});
  for (auto& p : firewall_off.profiles) p.enabled = false;
  // Only the public profile allows inbound by default; the machine is on public, so even with no
  // rules at all nothing is missing.
  FirewallFacts open_by_default = machine({});
  open_by_default.profiles[2].inbound_allowed_by_default = true;
  FirewallFacts group_policy = machine(ours);
  group_policy.local_policy = platform::LocalPolicy::OverriddenByGroupPolicy;

  const std::vector<Case> cases = {
      {"our rules, all profiles", machine(ours), {}},
      // Redirected UDP flows arrive as inbound datagrams: a TCP-only allow is not enough.
      {"our TCP rule only, on a public network", machine({ours_tcp}),
       {"для сети «общедоступная» нет разрешающего правила (Quillmesh создаёт его при запуске)"}},
      {"a rule of any protocol allows both", machine({rule("Всё", kExe, true)}), {}},
      {"allow only Private, on a public network",
       machine({rule("Quillmesh", kExe, true, platform::kProfilePrivate)}),
       {"для сети «общедоступная» нет разрешающего правила (Quillmesh создаёт его при запуске)"}},
      {"allow only Private, on a private network",
       machine({rule("Quillmesh", kExe, true, platform::kProfilePrivate)}, platform::kProfilePrivate),
       {}},
      {"an enabled block for this program under another name",
       with_ours({rule("quillmesh.exe", "c:\\program files\\quillmesh\\QUILLMESH.exe", false, platform::kProfilePublic)}),
       {"правило «quillmesh.exe» запрещает входящие соединения Quillmesh (сети: общедоступная)"}},
      {"a block for a network not connected now still bites later",
       with_ours({rule("quillmesh.exe", kExe, false, platform::kProfilePrivate | platform::kProfileDomain)}),
       {"правило «quillmesh.exe» запрещает входящие соединения Quillmesh (сети: доменная, частная)"}},
      {"a block for every program", with_ours({rule("Запрет", "", false)}),
       {"правило «Запрет» запрещает входящие соединения всем программам (сети: все)"}},
      {"a disabled block", with_ours({disabled_block}), {}},
      {"a block for UDP", with_ours({udp_block}),
       {"правило «quillmesh.exe UDP» запрещает входящие соединения Quillmesh (сети: все)"}},
      {"a block for another protocol, outbound, another port or a service",
       with_ours({other_protocol_block, outbound_block, other_port_block, service_block}),
       {}},
      {"a block rule for another program", with_ours({rule("other.exe", "C:\\Other\\other.exe", false)}), {}},
      {"an allow rule for another program only", machine({rule("other.exe", "C:\\Other\\other.exe", true)}),
       {"для сети «общедоступная» нет разрешающего правила (Quillmesh создаёт его при запуске)"}},
      {"block all on the current profile", block_all_public,
       {"для сети «общедоступная» включён запрет всех входящих подключений"}},
      {"block all on another profile", block_all_private_only, {}},
      {"the firewall switched off", firewall_off, {}},
      {"inbound allowed by default", open_by_default, {}},
      {"group policy overrides local rules", group_policy,
       {"групповая политика не применяет разрешения, заданные на этом компьютере"}},
  };
  for (const Case& c : cases) EXPECT_EQ(firewall::blockers(c.facts, kExe, kPort), c.blockers) << c.what;
}

TEST(FirewallVerdict, SeveralBlockersAreJoined) {
  // Messages are separated by "; ", and no messages give an empty string.
  EXPECT_EQ(firewall::joined({"a", "b", "c"}), "a; b; c");
  EXPECT_EQ(firewall::joined({}), "");
}

TEST(FirewallRule, NothingToDoWithoutAWindowsFirewall) {
  // Runs only where platform::has_firewall() is false; prepare must then report NotApplicable
  // without passing a single line to its callback.
  if (platform::has_firewall()) GTEST_SKIP() << "a Windows firewall is here";
  int lines = 0;
  EXPECT_EQ(firewall::prepare(path_from_utf8(kExe), kPort, [&](std::string_view) { ++lines; }),
            firewall::Outcome::NotApplicable);
  EXPECT_EQ(lines, 0);
}

}  // namespace
