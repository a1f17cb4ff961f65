/*
 * Checks the sample data that demo::fill writes into a fresh SharedState, then the lookups the
 * interface makes from a tab name and from a page. Each test builds its own state from a default
 * Config, so no test sees another's records. fill is given the current time, and every record time
 * is checked as an exact offset back from that same instant.
 */
#include "demo.h"

#include <gtest/gtest.h>

#include "config.h"
#include "ipv4.h"
#include "state.h"
#include "ui/ui_state.h"

namespace {

using std::chrono::seconds;

TEST(Demo, NineRecordsAsTheTableHasThem) {
  auto state = SharedState::create(Config{});
  const auto now = std::chrono::system_clock::now();
  // The same `now` is passed in and compared below, so each record time must equal now minus its
  // age exactly, not merely be close to it.
  demo::fill(*state, now);

  // Asking for up to 100 leaves room above nine, so an extra record would fail the size check
  // instead of being cut off.
  const std::vector<JournalRecord> records = state->journal.newest(100);
  ASSERT_EQ(records.size(), 9u);
  const struct {
    int age;
    const char* process;
    const char* rule;
    Outcome outcome;
    std::uint64_t volume;
    std::uint16_t port;
  } expected[] = {
      // Newest first, as the journal hands them out.
      {4, "1cv8c.exe", "1С:Предприятие", Outcome::Proxy, 2400000, 1541},
      {9, "chrome.exe", "Офисная сеть", Outcome::Proxy, 860000, 443},
      {15, "OUTLOOK.EXE", "Мессенджеры и почта", Outcome::Direct, 310000, 443},
      {22, "mstsc.exe", "Удалённый рабочий стол", Outcome::Proxy, 5200000, 3389},
      {38, "chrome.exe", "Банк-клиент", Outcome::Direct, 140000, 443},
      {51, "svchost.exe", "Обновления Windows", Outcome::Direct, 12800000, 443},
      {74, "explorer.exe", "Файловый сервер", Outcome::Proxy, 44000000, 445},
      {95, "chrome.exe", "по умолчанию: напрямую", Outcome::Failed, 0, 443},
      {130, "updater.exe", "Запрет телеметрии", Outcome::Blocked, 0, 443},
  };
  for (std::size_t i = 0; i < 9; ++i) {
    const JournalRecord& r = records[i];
    const auto& e = expected[i];
    // chrome.exe appears three times, so a failure message names the process but the loop index is
    // still needed to tell those records apart.
    SCOPED_TRACE(e.process);
    EXPECT_EQ(r.time, now - seconds(e.age));
    EXPECT_EQ(r.process, e.process);
    EXPECT_EQ(r.rule, e.rule);
    EXPECT_EQ(r.outcome, e.outcome);
    // Each volume is split one eighth sent and the rest received: 2400000 gives 300000 sent and
    // 2100000 received, and a volume of 0 gives 0 for both.
    EXPECT_EQ(r.bytes_sent, e.volume / 8);
    EXPECT_EQ(r.bytes_sent + r.bytes_received, e.volume);
    EXPECT_EQ(r.error, std::nullopt);
    // Only the mstsc.exe record is expected to be UDP; every other record must be TCP.
    EXPECT_EQ(r.udp, std::string(e.process) == "mstsc.exe");  // the remote desktop's media flow
    // Only the port suffix is pinned; apart from the record checked just below, the host part is
    // left free.
    EXPECT_TRUE(r.destination.ends_with(":" + std::to_string(e.port))) << r.destination;
  }
  // Index 7 is the Failed chrome.exe record of age 95, and its host is the one the suggestions
  // test expects again.
  EXPECT_EQ(records[7].destination, std::string(demo::kUnansweredHost) + ":443");

  // These totals follow from the table: four Proxy, three Direct, one Blocked and one Failed, nine
  // in all.
  EXPECT_EQ(state->journal.count(Outcome::Proxy), 4u);
  EXPECT_EQ(state->journal.count(Outcome::Direct), 3u);
  EXPECT_EQ(state->journal.count(Outcome::Blocked), 1u);
  EXPECT_EQ(state->journal.count(Outcome::Failed), 1u);
  EXPECT_TRUE(state->outbound_alive());
}

TEST(Demo, OneSuggestionReportedThreeTimes) {
  auto state = SharedState::create(Config{});
  demo::fill(*state, std::chrono::system_clock::now());
  const std::vector<Candidate> list = state->suggestions.candidates();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(ipv4::dotted_network(list[0].address), "203.0.113.40");
  EXPECT_EQ(list[0].port, 443);
  EXPECT_EQ(list[0].host, std::optional<std::string>(demo::kUnansweredHost));
  EXPECT_EQ(list[0].process, "chrome.exe");
  EXPECT_EQ(list[0].attempts, 3u);
}

// Only exact, case-sensitive tab names open a page. A differing case, a trailing space, an unknown
// word, an empty string or no tab at all falls back to Connections. So does "updates", even though
// a Page::Updates exists.
TEST(TabOption, ValuesOpenTheirPages) {
  const struct {
    std::optional<std::string> tab;
    ui::Page page;
  } cases[] = {
      {std::nullopt, ui::Page::Connections}, {"suggestions", ui::Page::Suggestions},
      {"rules", ui::Page::Rules},            {"settings", ui::Page::Settings},
      {"checks", ui::Page::Checks},          {"help", ui::Page::Help},
      {"Rules", ui::Page::Connections},      {"rules ", ui::Page::Connections},
      {"updates", ui::Page::Connections},    {"", ui::Page::Connections},
      {"--demo", ui::Page::Connections},     {"connections", ui::Page::Connections},
  };
  for (const auto& c : cases) EXPECT_EQ(ui::page_from_tab(c.tab), c.page) << c.tab.value_or("(none)");
}

TEST(Pages, TitlesAndDescriptions) {
  EXPECT_STREQ(ui::page_text(ui::Page::Connections).title, "Соединения");
  EXPECT_STREQ(ui::page_text(ui::Page::Checks).title, "Проверка системы");
  EXPECT_STREQ(ui::page_text(ui::Page::Rules).description,
               "Проверяются сверху вниз, срабатывает первое совпавшее. Изменения вступают в силу после "
               "«Сохранить».");
  // The Updates page has an empty description, not a missing one, so callers can print it without
  // checking for null.
  EXPECT_STREQ(ui::page_text(ui::Page::Updates).description, "");
}

}  // namespace
