/*
 * Tests SharedState, which SharedState::create builds from a Config and, optionally, a clock
 * function. Proxy host, port and credentials are derived from the current config. replace_config
 * swaps the config, but rule evaluation keeps the old compiled set until recompile_rules runs. The
 * QUIC and IPv6 port marks, the NAT table, learned names and suggestions all read the one injected
 * clock, so ageing can be driven by moving a time value. record_connection turns a NatEntry plus
 * outcome data into journal records, read back newest first.
 */
#include "state.h"

#include <arpa/inet.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

using namespace std::chrono_literals;

Config proxy_config(std::string host, std::uint16_t port) {
  Config c;
  c.proxy.host = std::move(host);
  c.proxy.port = port;
  return c;
}

Rule host_rule(std::string name, std::string host, Action action) {
  Rule r;
  r.name = std::move(name);
  r.match.host = {std::move(host)};
  r.action = action;
  return r;
}

TEST(SharedState, StartsWithTheInitialValues) {
  // Initially interception is on and the outbound is not alive. The program pid is this process
  // and the counters and tables are empty. config_copy equals the config given to create.
  Config config = proxy_config("127.0.0.1", 1080);
  config.outbound = OutboundKind::trojan;
  auto state = SharedState::create(config);

  EXPECT_TRUE(state->interception_enabled());
  EXPECT_FALSE(state->outbound_alive());
  EXPECT_EQ(state->program_pid(), static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(state->helper_pid(), 0u);
  EXPECT_EQ(state->proxy_port(), 1080);
  EXPECT_EQ(state->helper_local_port(), 0);
  EXPECT_EQ(state->helper_error(), "");
  EXPECT_EQ(state->packets_from_driver(), 0u);
  EXPECT_EQ(state->connection_events(), 0u);
  EXPECT_EQ(state->rewritten_packets(), 0u);
  EXPECT_EQ(state->nat.len(), 0u);
  EXPECT_EQ(state->journal.size(), 0u);
  EXPECT_EQ(state->config_copy(), config);
}

// The host goes to the connectors as written (a name is looked up there, at
// each use), never replaced by another address.
TEST(SharedState, ProxyServerIsTheConfiguredHostWithThePortInUse) {
  const struct {
    const char* host;
    const char* expected;
  } cases[] = {{"10.1.2.3", "10.1.2.3"},   {"127.0.0.1", "127.0.0.1"},
               {"::1", "::1"},             {"2001:db8::5", "2001:db8::5"},
               {"proxy.corp.example", "proxy.corp.example"},
               {" proxy.lan\t", "proxy.lan"}, {"", ""},
               {"10.1.2.300", "10.1.2.300"}};
  for (const auto& c : cases) {
    auto state = SharedState::create(proxy_config(c.host, 1080));
    // switch_proxy_port changes the port proxy_server reports while the host still comes from the
    // config.
    state->switch_proxy_port(2080);  // discovery found another port
    EXPECT_EQ(state->proxy_server(), (ProxyServer{c.expected, 2080})) << c.host;
  }
}

TEST(SharedState, ProxyServerFollowsAReplacedConfiguration) {
  auto state = SharedState::create(proxy_config("10.0.0.1", 1080));
  state->replace_config(proxy_config("10.0.0.2", 1080));
  EXPECT_EQ(state->proxy_server().host, "10.0.0.2");
}

TEST(SharedState, CredentialsOnlyWhenBothArePresent) {
  struct Case {
    std::optional<std::string> user, password;
    bool present;
  };
  // Credentials exist only when both the user name and the password are set. Empty strings still
  // count as set.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"alice", std::nullopt, false},
      {std::nullopt, "secret", false},
      {"alice", "secret", true},
      {"", "", true},  // an empty text counts as present
  };
  for (const auto& c : cases) {
    Config config;
    config.proxy.username = c.user;
    config.proxy.password = c.password;
    const auto got = SharedState::create(config)->proxy_credentials();
    ASSERT_EQ(got.has_value(), c.present);
    if (got) {
      EXPECT_EQ(got->first, *c.user);
      EXPECT_EQ(got->second, *c.password);
    }
  }
}

TEST(SharedState, HelperErrorIsReplaced) {
  auto state = SharedState::create(Config{});
  // Each call overwrites the previous text. An empty string brings helper_error back to its
  // initial value.
  state->set_helper_error("xray.exe не найден");
  EXPECT_EQ(state->helper_error(), "xray.exe не найден");
  state->set_helper_error("");
  EXPECT_EQ(state->helper_error(), "");
}

TEST(SharedState, RulesAreCompiledAtCreationAndAgainOnlyOnRecompile) {
  Config config;
  config.rules = {host_rule("Банк", "bank.example", Action::proxy)};
  auto state = SharedState::create(config);
  RuleQuery query;
  query.host = "bank.example";
  EXPECT_EQ(std::get<Matched>(state->evaluate(query)).action, Action::proxy);

  config.rules = {host_rule("Первое", "other.example", Action::block),
                  host_rule("Банк напрямую", "bank.example", Action::direct)};
  state->replace_config(config);
  // Still the old set until it is compiled again.
  EXPECT_EQ(std::get<Matched>(state->evaluate(query)).action, Action::proxy);

  state->recompile_rules();
  const auto answer = std::get<Matched>(state->evaluate(query));
  EXPECT_EQ(answer.action, Action::direct);
  // The index is 1 because the new set's first rule names other.example, so the second rule
  // matches.
  EXPECT_EQ(answer.rule_index, 1u);
  EXPECT_EQ(
      state->with_rules([&](const RuleSet& set) { return set.rules[answer.rule_index].name; }),
      "Банк напрямую");
  // The callback sees the config and the compiled rules together: 2 configured rules plus 2
  // compiled rules gives 4.
  EXPECT_EQ(state->with_config_and_rules([](const Config& c, const RuleSet& set) {
    return c.rules.size() + set.rules.size();
  }),
            4u);
}

TEST(SharedState, ReadersAndRecompilesRunTogether) {
  Config config;
  config.rules = {host_rule("a", "a.example", Action::proxy)};
  auto state = SharedState::create(config);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  // Three threads keep evaluating, reading the rules and reading the proxy server while the main
  // thread replaces and recompiles the config 200 times. The rule for a.example stays first in
  // every version, so each evaluation must match.
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      RuleQuery query;
      query.host = "a.example";
      while (!stop) {
        ASSERT_TRUE(std::holds_alternative<Matched>(state->evaluate(query)));
        state->with_config_and_rules(
            [](const Config&, const RuleSet& set) { return set.rules.size(); });
        (void)state->proxy_server();
      }
    });
  for (int i = 0; i < 200; ++i) {
    config.rules.push_back(host_rule("n" + std::to_string(i), "n.example", Action::direct));
    state->replace_config(config);
    state->recompile_rules();
  }
  stop = true;
  for (auto& r : readers) r.join();
  // 1 starting rule plus 200 added rules makes 201 after the last recompile.
  EXPECT_EQ(state->with_rules([](const RuleSet& set) { return set.rules.size(); }), 201u);
}

class PortMarksTest : public ::testing::Test {
 protected:
  // The clock starts at 10 h after its epoch, so later tests can move it back by 1000 s without
  // going below the epoch.
  MonotonicClock::time_point now_ = MonotonicClock::time_point{} + 10h;
  // The clock lambda returns the fixture's now_, so a test advances time for every table just by
  // changing now_.
  std::shared_ptr<SharedState> state_ = SharedState::create(Config{}, [this] { return now_; });
};

TEST_F(PortMarksTest, MarkHoldsFor300SecondsAndPurgeRemovesItThen) {
  state_->mark_quic(50000);
  state_->mark_ipv6(50001);
  EXPECT_TRUE(state_->quic_marked(50000));
  EXPECT_FALSE(state_->quic_marked(50001));  // the maps are separate
  EXPECT_TRUE(state_->ipv6_marked(50001));
  EXPECT_FALSE(state_->ipv6_marked(50000));

  // At 299 s the mark still holds. At 300 s it no longer reads as marked, yet it stays stored
  // until purge_port_maps removes it.
  now_ += 299s;
  EXPECT_TRUE(state_->quic_marked(50000));
  EXPECT_TRUE(state_->ipv6_marked(50001));
  state_->purge_port_maps();
  EXPECT_EQ(state_->quic_marks.size(), 1u);
  EXPECT_EQ(state_->ipv6_marks.size(), 1u);

  now_ += 1s;
  EXPECT_FALSE(state_->quic_marked(50000));
  EXPECT_FALSE(state_->ipv6_marked(50001));
  EXPECT_EQ(state_->quic_marks.size(), 1u);  // still stored until the purge
  state_->purge_port_maps();
  EXPECT_EQ(state_->quic_marks.size(), 0u);
  EXPECT_EQ(state_->ipv6_marks.size(), 0u);
}

TEST_F(PortMarksTest, ANewMarkReplacesTheOldOne) {
  state_->mark_quic(443);
  now_ += 200s;
  // Marking again resets the age. At 400 s from the first mark, the entry is only 200 s old, so it
  // is still marked and survives the purge.
  state_->mark_quic(443);
  now_ += 200s;
  EXPECT_TRUE(state_->quic_marked(443));
  state_->purge_port_maps();
  EXPECT_EQ(state_->quic_marks.size(), 1u);
}

TEST_F(PortMarksTest, AMarkFromTheFutureCountsAsYoungAndSurvivesPurge) {
  state_->mark_ipv6(40000);
  // An age computed from a clock that reads earlier than the mark is treated as young. Such a mark
  // is neither expired nor purged.
  now_ -= 1000s;  // the clock reads earlier than the mark
  EXPECT_TRUE(state_->ipv6_marked(40000));
  state_->purge_port_maps();
  EXPECT_TRUE(state_->ipv6_marked(40000));
}

TEST_F(PortMarksTest, TablesShareTheClock) {
  NatEntry e;
  state_->nat.insert(1234, e);
  // insert stamps last_seen from the state's clock, not from the entry passed in.
  EXPECT_EQ(state_->nat.get(1234)->last_seen, now_);
}

TEST_F(PortMarksTest, TheOtherAgeingTablesReadTheSameClock) {
  state_->learned_names.learn(0x0100000A, "example.com");
  state_->suggestions.record_candidate(0x0100000A, 443, std::nullopt, "app.exe");
  now_ += 900s;  // the learned name's whole lifetime, far short of the candidate's
  EXPECT_EQ(state_->learned_names.name_of(0x0100000A), std::nullopt);
  state_->suggestions.purge();
  EXPECT_EQ(state_->suggestions.candidate_count(), 1u);
  // At 3600 s in total, the candidate is old enough for purge to remove it.
  now_ += 2700s;
  state_->suggestions.purge();
  EXPECT_EQ(state_->suggestions.candidate_count(), 0u);
}

NatEntry entry(std::string process, const char* dest, std::uint16_t port) {
  NatEntry e;
  e.process = std::move(process);
  // inet_pton writes the address in network byte order straight into dest_addr. The dotted text in
  // each case is therefore what the journal shows.
  inet_pton(AF_INET, dest, &e.dest_addr);  // network byte order, as the table keeps it
  e.dest_port = port;
  return e;
}

TEST(SharedState, RecordConnectionBuildsTheJournalRecord) {
  auto state = SharedState::create(Config{});
  const auto before = std::chrono::system_clock::now();
  state->record_connection(entry("chrome.exe", "93.184.216.34", 443),
                           std::string("wiki.partner.example"), "Офисная сеть", Outcome::Proxy,
                           1200, 34000, std::nullopt);
  state->record_connection(entry("", "203.0.113.40", 8443), std::nullopt, "по умолчанию",
                           Outcome::Failed, 0, 0, "соединение не установлено за 15 с");
  state->record_connection(entry("x.exe", "10.0.0.1", 80), std::string(), "—", Outcome::Direct, 1,
                           1, std::nullopt);
  const auto after = std::chrono::system_clock::now();

  // newest returns the newest first, so records[0] is the last connection recorded.
  const auto records = state->journal.newest(10);
  ASSERT_EQ(records.size(), 3u);
  // A name given as an empty string falls back to the address, as a missing name does.
  EXPECT_EQ(records[0].destination, "10.0.0.1:80");  // an empty name counts as none

  const auto& failed = records[1];
  EXPECT_EQ(failed.process, "");
  EXPECT_EQ(failed.destination, "203.0.113.40:8443");
  EXPECT_EQ(failed.rule, "по умолчанию");
  EXPECT_EQ(failed.error, "соединение не установлено за 15 с");
  EXPECT_EQ(failed.outcome, Outcome::Failed);

  const auto& proxied = records[2];
  EXPECT_EQ(proxied.process, "chrome.exe");
  EXPECT_EQ(proxied.destination, "wiki.partner.example:443");
  EXPECT_EQ(proxied.rule, "Офисная сеть");
  EXPECT_FALSE(proxied.error);
  EXPECT_EQ(proxied.bytes_sent, 1200u);
  EXPECT_EQ(proxied.bytes_received, 34000u);
  EXPECT_GE(proxied.time, before);
  EXPECT_LE(proxied.time, after);

  EXPECT_EQ(state->journal.count(Outcome::Proxy), 1u);
  EXPECT_EQ(state->journal.count(Outcome::Failed), 1u);
  // bytes_received sums all records: 34000 + 0 + 1 = 34001.
  EXPECT_EQ(state->journal.bytes_received(), 34001u);
}

}  // namespace
