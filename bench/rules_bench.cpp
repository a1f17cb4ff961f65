// Rule decision cost: a typical short rule list against one rule holding an
// imported list of 10,000 site names; both see the same queries.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "rules.h"

namespace {

// Moves the name and match into a fresh Rule and sets the action; every other field keeps its
// default.
Rule rule(std::string name, Match m, Action action) {
  Rule r;
  r.name = std::move(name);
  r.match = std::move(m);
  r.action = action;
  return r;
}

// Builds ten rules in a fixed order and compiles them with direct as the fallback action. One
// Match is reused throughout and reset with m = {} before each rule, so lists from the previous
// rule never carry over. For example, without the reset after github, its port 443 would stay in
// the social-network rule.
RuleSet ten_rules() {
  std::vector<Rule> rules;
  Match m;
  m.process = {"telegram.exe", "discord.exe"};
  rules.push_back(rule("мессенджеры", m, Action::proxy));
  m = {};
  m.host = {"||youtube.com", "||googlevideo.com", "*.ytimg.com", "youtu.be"};
  rules.push_back(rule("видео", m, Action::proxy));
  m = {};
  m.host = {"*openai*", "||chatgpt.com", "/^api\\.anthropic\\.com$/"};
  rules.push_back(rule("ии", m, Action::proxy));
  m = {};
  m.ip = {"10.0.0.0/8", "192.168.0.0/16", "172.16.0.0/12"};
  rules.push_back(rule("локальная сеть", m, Action::direct));
  m = {};
  m.port = {25, 465, 587};
  rules.push_back(rule("почта", m, Action::block));
  m = {};
  m.host = {"||ya.ru", "||yandex.ru", "*.vk.com", "gosuslugi.ru"};
  rules.push_back(rule("рф", m, Action::direct));
  m = {};
  m.process = {"c:\\program files\\steam\\steam.exe"};
  rules.push_back(rule("steam", m, Action::direct));
  m = {};
  m.host = {"||github.com", "*.githubusercontent.com"};
  // This rule and the last one pair a host or ip list with a port list, so evaluation checks more
  // than one kind of condition on them.
  m.port = {443};
  rules.push_back(rule("github", m, Action::proxy));
  m = {};
  m.host = {"||instagram.com", "||facebook.com", "*.fbcdn.net"};
  rules.push_back(rule("соцсети", m, Action::proxy));
  m = {};
  m.ip = {"203.0.113.0/24"};
  m.port = {8443};
  rules.push_back(rule("сервер", m, Action::proxy));
  return compile_rules(rules, Action::direct);
}

// Builds a single rule with 10,001 host entries, cycling through three pattern forms by i % 3. For
// example, i = 4 gives "site4.net" (even) with the "||" prefix (4 % 3 = 1), and i = 3 gives a
// plain "site3.com". The final "||youtube.com" gives some queries a known hit.
RuleSet imported_list() {
  Match m;
  for (int i = 0; i < 10000; ++i) {
    const std::string site = "site" + std::to_string(i) + (i % 2 ? ".com" : ".net");
    switch (i % 3) {
      case 0: m.host.push_back(site); break;
      case 1: m.host.push_back("||" + site); break;
      default: m.host.push_back("*." + site); break;
    }
  }
  m.host.push_back("||youtube.com");
  return compile_rules({rule("импорт", m, Action::proxy)}, Action::direct);
}

// Produces ten queries that differ only in host; process, port 443 and address are the same in
// each, so both sets get identical input.
std::vector<RuleQuery> query_mix() {
  static const char* const kHosts[] = {
      "www.youtube.com",  "rr3---sn-abc.googlevideo.com", "api.github.com", "example.org",
      "mail.yandex.ru",   "cdn.site4999.com",             "site3000.net",   "a.b.c.d.unknown.example",
      "WWW.Example.COM.", "static.xx.fbcdn.net",
  };
  std::vector<RuleQuery> out;
  for (const char* h : kHosts) {
    RuleQuery q;
    q.process_name = "firefox.exe";
    q.process_path = "C:\\Program Files\\Mozilla Firefox\\firefox.exe";
    q.host = h;
    q.dest_port = 443;
    q.dest_addr = 0xC6120002;  // 198.18.0.2
    out.push_back(q);
  }
  return out;
}

// Feeds the queries round robin, wrapping i to 0 after the last one. DoNotOptimize keeps each
// result from being optimised away.
void run(benchmark::State& state, const RuleSet& set) {
  const auto queries = query_mix();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(evaluate(set, queries[i]));
    if (++i == queries.size()) i = 0;
  }
}

void BM_EvaluateTenRules(benchmark::State& state) {
  // Built on the first call and reused on later calls, so compile cost stays out of every
  // measurement.
  static const RuleSet set = ten_rules();
  run(state, set);
}
BENCHMARK(BM_EvaluateTenRules);

void BM_EvaluateTenThousandNames(benchmark::State& state) {
  static const RuleSet set = imported_list();
  run(state, set);
}
BENCHMARK(BM_EvaluateTenThousandNames);

}  // namespace

BENCHMARK_MAIN();
