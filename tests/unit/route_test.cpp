#include "route.h"

#include <gtest/gtest.h>

namespace {

TEST(Route, EachActionHasItsOwnWay) {
  EXPECT_EQ(route::of_action(Action::proxy), route::Route::Outbound);
  EXPECT_EQ(route::of_action(Action::direct), route::Route::Direct);
  EXPECT_EQ(route::of_action(Action::block), route::Route::Blocked);
}

TEST(Route, ReachOfAProgramByListsFlagAndPort) {
  using route::Reach;
  const struct {
    const char* program;
    bool route_browsers;
    std::uint16_t port;
    Reach want;
  } cases[] = {
      // Browsers: untouched unless routed; their web ports then wait for the name.
      {"firefox.exe", false, 443, Reach::Untouched},
      {"FireFox.EXE", true, 443, Reach::Sniffed},
      {"firefox.exe", true, 80, Reach::Sniffed},
      {"firefox.exe", true, 8443, Reach::ByRule},
      // Other programs' web ports wait for the name only while browsers are not routed.
      {"curl.exe", false, 443, Reach::Sniffed},
      {"curl.exe", true, 443, Reach::ByRule},
      {"curl.exe", false, 22, Reach::ByRule},
      {"", false, 80, Reach::Sniffed},  // unknown program
      // Excluded programs are never taken, browser or not.
      {"backup.exe", false, 443, Reach::Untouched},
      {"backup.exe", true, 22, Reach::Untouched},
      {"excludedbrowser.exe", true, 443, Reach::Untouched},
  };
  for (const auto& c : cases) {
    Config config;
    config.browser_processes = {"firefox.exe", "excludedbrowser.exe"};
    config.excluded_processes = {"backup.exe", "ExcludedBrowser.exe"};
    config.route_browsers = c.route_browsers;
    EXPECT_EQ(route::reach_of(config, c.program, c.port), c.want)
        << c.program << " route_browsers=" << c.route_browsers << " port " << c.port;
  }
}

TEST(Route, ListedIgnoresAsciiCaseAndNeverTakesAnEmptyName) {
  const std::vector<std::string> names{"chrome.exe", "Ünï.exe", ""};
  EXPECT_TRUE(route::listed("CHROME.exe", names));
  EXPECT_TRUE(route::listed("Ünï.exe", names));
  EXPECT_FALSE(route::listed("ünï.exe", names));  // only ASCII letters fold
  EXPECT_FALSE(route::listed("chrome.ex", names));
  EXPECT_FALSE(route::listed("", names));
}

TEST(Route, ActionForTheMatchTheDefaultOrNothingWhileANameIsNeeded) {
  std::vector<Rule> rules(2);
  rules[0].name = "by site";
  rules[0].match.host = {"*.example.com"};
  rules[0].action = Action::block;
  rules[1].name = "by program";
  rules[1].match.process = {"curl.exe"};
  rules[1].action = Action::proxy;
  const RuleSet set = compile_rules(rules, Action::direct);

  const auto ask = [&](const char* program, std::optional<std::string_view> host) {
    return route::action_for(set, RuleQuery{program, "", host, 443, std::nullopt});
  };
  EXPECT_EQ(ask("wget.exe", std::nullopt), std::nullopt);  // the site rule needs the name
  EXPECT_EQ(ask("curl.exe", std::nullopt), Action::proxy);  // a later rule matches all the same
  EXPECT_EQ(ask("curl.exe", "www.example.com"), Action::block);
  EXPECT_EQ(ask("curl.exe", "other.org"), Action::proxy);
  EXPECT_EQ(ask("wget.exe", "other.org"), Action::direct);  // the default
}

}  // namespace
