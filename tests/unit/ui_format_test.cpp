/*
 * Checks the text helpers in ui/format.h: byte sizes and rates in Б, КБ and МБ, ages and open
 * durations in whole units, the plural form of a count's word, the host part of host:port text,
 * which journal records offer a tunnel rule, and the process and destination filter. Each table
 * pairs an input with the exact text expected, and the loops print the input on failure. Ages are
 * measured against a fixed now that is passed in, so no clock reading is needed.
 */
#include "ui/format.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Below 1024 the count is plain bytes; kilobytes are rounded down (1535 / 1024 = 1.499 gives 1,
// 140000 / 1024 = 136.7 gives 136), while megabytes show one decimal rounded to nearest (44000000
// / 1048576 = 41.96 gives 42.0).
TEST(FormatBytes, UnitsAtTheirEdges) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 Б"},
      {1023, "1023 Б"},
      {1024, "1 КБ"},
      {1535, "1 КБ"},  // rounded down
      {1048575, "1023 КБ"},
      {1048576, "1.0 МБ"},
      {1572864, "1.5 МБ"},
      {44000000, "42.0 МБ"},
      {140000, "136 КБ"},
      {5368709120ull, "5120.0 МБ"},  // no larger unit
  };
  for (const auto& c : cases) EXPECT_EQ(ui::format_bytes(c.bytes), c.text) << c.bytes;
}

TEST(FormatBytes, SessionTotalsLine) {
  // The two halves are joined by a middle dot with two spaces on each side.
  EXPECT_EQ(ui::session_totals(1023, 1048576), "за сеанс: отправлено 1023 Б  ·  получено 1.0 МБ");
}

TEST(FormatAge, WholeUnitsRoundedDown) {
  // Fifty years past the epoch, so subtracting any of the ages below stays after the epoch.
  const system_clock::time_point now = system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);
  const struct {
    system_clock::duration age;
    const char* text;
  } cases[] = {
      {seconds(0), "0 с"},
      {std::chrono::milliseconds(59999), "59 с"},
      {seconds(59), "59 с"},
      {seconds(60), "1 мин"},
      {seconds(119), "1 мин"},
      {seconds(3599), "59 мин"},
      {seconds(3600), "1 ч"},
      {seconds(86400 * 3), "72 ч"},
  };
  // 59999 ms gives 59 s and 119 s gives 1 min: each unit is rounded down, and hours are the
  // largest unit (3 days shows as 72).
  for (const auto& c : cases) EXPECT_EQ(ui::format_age(now - c.age, now), c.text);
}

TEST(FormatAge, TimeAfterNowIsJustNow) {
  const system_clock::time_point now = system_clock::now();
  // Any time after now, even by a microsecond, gives the same just-now text instead of a negative
  // age.
  EXPECT_EQ(ui::format_age(now + seconds(1), now), "только что");
  EXPECT_EQ(ui::format_age(now + std::chrono::microseconds(1), now), "только что");
}

TEST(IssuesWord, RussianPlural) {
  const struct {
    std::uint64_t n;
    const char* word;
  } cases[] = {
      {1, "замечание"},   {21, "замечание"},  {101, "замечание"}, {2, "замечания"},
      {3, "замечания"},   {4, "замечания"},   {22, "замечания"},  {5, "замечаний"},
      {11, "замечаний"},  {12, "замечаний"},  {13, "замечаний"},  {14, "замечаний"},
      {25, "замечаний"},  {111, "замечаний"}, {112, "замечаний"}, {0, "замечаний"},
  };
  // Counts ending in 1, other than 11, take the first form; ending in 2 to 4, other than 12 to 14,
  // the second; every other count, including 0 and 111 to 112, the third.
  for (const auto& c : cases) EXPECT_STREQ(ui::issues_word(c.n), c.word) << c.n;
}

TEST(HostPart, TextBeforeTheLastColon) {
  EXPECT_EQ(ui::host_part("example.com:443"), "example.com");
  EXPECT_EQ(ui::host_part("203.0.113.7:80"), "203.0.113.7");
  EXPECT_EQ(ui::host_part("no-port"), "no-port");
  EXPECT_EQ(ui::host_part(":443"), "");
  // The split is at the last colon, so earlier colons stay in the host and text without a colon is
  // returned whole.
  EXPECT_EQ(ui::host_part("a:b:443"), "a:b");
}

TEST(TunnelOffer, OnlyNamedHostsOutsideTheTunnel) {
  const auto offer = [](const char* destination, Outcome outcome) {
    JournalRecord r;
    r.destination = destination;
    r.outcome = outcome;
    return ui::tunnel_offer(r);
  };
  // Failed, Direct and Blocked records offer the host name, a Proxy record offers nothing, and
  // neither does an address literal or an empty host.
  EXPECT_EQ(offer("wiki.partner.example:443", Outcome::Failed), "wiki.partner.example");
  EXPECT_EQ(offer("wiki.partner.example:443", Outcome::Direct), "wiki.partner.example");
  EXPECT_EQ(offer("wiki.partner.example:443", Outcome::Blocked), "wiki.partner.example");
  EXPECT_EQ(offer("wiki.partner.example:443", Outcome::Proxy), std::nullopt);
  EXPECT_EQ(offer("203.0.113.7:443", Outcome::Failed), std::nullopt);
  EXPECT_EQ(offer(":443", Outcome::Failed), std::nullopt);
}

TEST(LiveTexts, SpeedsTimesOpenAndTheFilter) {
  EXPECT_EQ(ui::format_rate(0), "0 Б/с");
  // Rates use the same units as byte sizes: 2048 gives 2 КБ/с, and 1572864 gives 1.5 МБ/с.
  EXPECT_EQ(ui::format_rate(2048), "2 КБ/с");
  EXPECT_EQ(ui::format_rate(3 * 1024 * 1024 / 2), "1.5 МБ/с");
  const struct {
    long long seconds;
    const char* text;
  } times[] = {{0, "0 с"}, {59, "59 с"}, {60, "1 мин"}, {3599, "59 мин"}, {3600, "1 ч 0 мин"}, {7380, "2 ч 3 мин"},
               {-5, "0 с"}};
  for (const auto& c : times) EXPECT_EQ(ui::format_open_for(std::chrono::seconds(c.seconds)), c.text) << c.seconds;

  const struct {
    const char* filter;
    bool passes;
  } filters[] = {{"", true},       {"   ", true},     {"CHROME", true}, {" youtube ", true},
                 {"443", true},    {"firefox", false}, {"ютуб", false}};
  for (const auto& c : filters)
    EXPECT_EQ(ui::passes_filter(c.filter, "chrome.exe", "www.youtube.com:443"), c.passes) << c.filter;
}

}  // namespace
