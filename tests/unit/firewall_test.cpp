#include "firewall.h"

#include <gtest/gtest.h>

#include "paths.h"

// The rule the relay needs, and when an existing rule already does its job.

namespace {

using platform::FirewallRule;

const char* const kExe = "C:/Program Files/Quillmesh/quillmesh.exe";

TEST(FirewallRule, AllowsInboundTcpToTheProgramItself) {
  const FirewallRule rule = firewall::relay_rule(path_from_utf8(kExe));
  EXPECT_EQ(rule.name, "Quillmesh");
  EXPECT_EQ(rule.program, kExe);
  EXPECT_TRUE(rule.inbound);
  EXPECT_EQ(rule.protocol, platform::kFirewallProtocolTcp);
  EXPECT_TRUE(rule.allow);
  EXPECT_TRUE(rule.enabled);
  EXPECT_FALSE(rule.description.empty());
}

TEST(FirewallRule, AnExistingRuleCoversItOnlyWhenItDoesTheSameJob) {
  const FirewallRule wanted = firewall::relay_rule(path_from_utf8(kExe));
  struct Case {
    const char* what;
    void (*change)(FirewallRule&);
    bool covers;
  };
  const Case cases[] = {
      {"the same rule", [](FirewallRule&) {}, true},
      {"path in other case", [](FirewallRule& r) { r.program = "c:/PROGRAM FILES/quillmesh/QUILLMESH.EXE"; }, true},
      {"any protocol", [](FirewallRule& r) { r.protocol = platform::kFirewallProtocolAny; }, true},
      {"another description", [](FirewallRule& r) { r.description = "old"; }, true},
      {"the program moved", [](FirewallRule& r) { r.program = "D:/Quillmesh/quillmesh.exe"; }, false},
      {"outbound", [](FirewallRule& r) { r.inbound = false; }, false},
      {"UDP", [](FirewallRule& r) { r.protocol = 17; }, false},
      {"block", [](FirewallRule& r) { r.allow = false; }, false},
      {"switched off", [](FirewallRule& r) { r.enabled = false; }, false},
  };
  for (const Case& c : cases) {
    FirewallRule existing = wanted;
    c.change(existing);
    EXPECT_EQ(firewall::covered({existing}, wanted), c.covers) << c.what;
  }
  EXPECT_FALSE(firewall::covered({}, wanted));
}

TEST(FirewallRule, NothingToDoWithoutAWindowsFirewall) {
  if (platform::has_firewall()) GTEST_SKIP() << "a Windows firewall is here";
  int lines = 0;
  EXPECT_EQ(firewall::ensure_relay_rule(path_from_utf8(kExe), [&](std::string_view) { ++lines; }),
            firewall::Outcome::NotApplicable);
  EXPECT_EQ(lines, 0);
}

}  // namespace
