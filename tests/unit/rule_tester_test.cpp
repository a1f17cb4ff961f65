// "Проверить правила": the rule the engine would pick, and the words for it.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "ui/rule_tester.h"

namespace {

Rule make_rule(std::string name, Match match, Action action, bool enabled = true) {
  Rule r;
  r.name = std::move(name);
  r.enabled = enabled;
  r.match = std::move(match);
  r.action = action;
  return r;
}

// Rules in the order they are tried: a disabled one first, so that a test
// that finds it would name the wrong rule.
Config tester_config() {
  Config c;
  c.outbound = OutboundKind::trojan;
  c.default_action = Action::direct;
  c.on_proxy_down = OnProxyDown::block;
  c.excluded_processes = {"backup.exe"};
  c.browser_processes = {"chrome.exe"};
  c.route_browsers = true;
  c.rules = {
      make_rule("Выключенное", Match{{}, {"||example.com"}, {}, {}}, Action::block, false),
      make_rule("Телеграм", Match{{"telegram.exe"}, {}, {}, {}}, Action::proxy),
      make_rule("Пример", Match{{}, {"||example.com"}, {}, {}}, Action::proxy),
      make_rule("Сеть", Match{{}, {}, {"10.20.0.0/16"}, {}}, Action::block),
      make_rule("Почта", Match{{}, {}, {}, {25}}, Action::direct),
  };
  return c;
}

struct Case {
  const char* what;
  ui::RuleProbe probe;
  bool alive;
  std::optional<std::size_t> rule;
  std::string headline;
  std::string route;
};

TEST(RuleTesterTest, NamesTheRuleTheEngineWouldTakeAndWhereItGoes) {
  const Config config = tester_config();
  const std::vector<Case> cases = {
      {"program rule, any site", {"Telegram.exe", "149.154.167.50", "443"}, true, 1,
       "правило «Телеграм»: в туннель", "через туннель"},
      {"program given by its full path", {"C:\\Program Files\\Telegram\\Telegram.exe", "", "443"}, true, 1,
       "правило «Телеграм»: в туннель", "через туннель"},
      {"site rule with ||, a subdomain; the disabled rule before it is skipped", {"curl.exe", "www.Example.com.", ""},
       true, 2, "правило «Пример»: в туннель", "через туннель"},
      {"address rule", {"curl.exe", "10.20.3.4", "8080"}, true, 3, "правило «Сеть»: запретить", "не выпускать"},
      {"port rule", {"mailer.exe", "198.51.100.7", "25"}, true, 4, "правило «Почта»: напрямую", "напрямую"},
      {"no rule: the default action", {"curl.exe", "other.org", "8080"}, true, std::nullopt,
       "ни одно правило не подошло: действие по умолчанию — напрямую", "напрямую"},
      {"tunnel while the node does not answer", {"telegram.exe", "", "443"}, false, 1,
       "правило «Телеграм»: в туннель", "туннель, но узел не отвечает: по настройке — не выпускать"},
      {"excluded program", {"backup.exe", "example.com", "443"}, true, std::nullopt,
       "программа в исключениях: её соединения не перехватываются", "напрямую"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto v = ui::test_rules(config, c.alive, c.probe);
    EXPECT_EQ(v.error, "");
    EXPECT_EQ(v.rule, c.rule);
    EXPECT_EQ(v.headline, c.headline);
    EXPECT_EQ(v.route, c.route);
  }
}

TEST(RuleTesterTest, ExplainsWhatAnAddressOrANameCannotTell) {
  Config config = tester_config();
  // A browser on a web port: the relay reads the name from the first bytes,
  // so an address alone cannot pick between the name rule and the rest.
  auto v = ui::test_rules(config, true, {"chrome.exe", "93.184.216.34", "443"});
  EXPECT_EQ(v.rule, std::nullopt);
  EXPECT_EQ(v.headline, "по одному адресу правило не выбрать: есть правила по имени сайта");
  EXPECT_EQ(v.note, "имя сайта узнаётся из первых байтов соединения — проверьте по имени");

  // Another program (or port): nothing will ever tell the name, so the
  // engine lets it go.
  v = ui::test_rules(config, true, {"curl.exe", "93.184.216.34", "443"});
  EXPECT_EQ(v.route, "напрямую");
  EXPECT_EQ(v.note, "программа соединилась по адресу, имя сайта узнать неоткуда");

  v = ui::test_rules(config, true, {"chrome.exe", "example.com", "443"});
  EXPECT_EQ(v.note, "имя сайта берётся из первых байтов соединения (TLS или HTTP)");
  v = ui::test_rules(config, true, {"curl.exe", "example.com", "5222"});
  EXPECT_EQ(v.note, "имя сайта известно, когда программа спросила адрес у DNS системы");

  // The "Если узел недоступен" setting decides the words.
  config.on_proxy_down = OnProxyDown::direct;
  v = ui::test_rules(config, false, {"telegram.exe", "", ""});
  EXPECT_EQ(v.route, "туннель, но узел не отвечает: по настройке — напрямую");
}

TEST(RuleTesterTest, BadPortIsNamedAndNothingTypedSaysNothing) {
  const Config config = tester_config();
  for (const char* port : {"0", "65536", "443x", "-1", "восемь"}) {
    SCOPED_TRACE(port);
    const auto v = ui::test_rules(config, true, {"curl.exe", "example.com", port});
    EXPECT_EQ(v.error, "порт — число от 1 до 65535");
    EXPECT_EQ(v.headline, "");
    EXPECT_EQ(v.rule, std::nullopt);
  }
  const auto v = ui::test_rules(config, true, {" ", "", "443"});
  EXPECT_EQ(v.headline, "");
  EXPECT_EQ(v.route, "");
}

}  // namespace
