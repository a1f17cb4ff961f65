/*
 * Exercises NatTable, a store of NatEntry records keyed by a 16-bit port, through a fixture that
 * injects the clock. The table reads the injected lambda on every insert, touch and purge, so a
 * test moves time simply by changing now_ between calls. Insert replaces a whole entry and stamps
 * it with the current time. Touch refreshes the stamp of a port that is already present, get hands
 * back a copy, and purge drops entries idle for 600 whole seconds or more.
 */
#include "nat.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class NatTableTest : public ::testing::Test {
 protected:
  // Fills only the fields most tests care about; every other field keeps NatEntry's default.
  NatEntry entry(std::string process, std::uint32_t dest_addr, std::uint16_t dest_port) {
    NatEntry e;
    e.process = std::move(process);
    e.dest_addr = dest_addr;
    e.dest_port = dest_port;
    return e;
  }

  // Starts ten hours past the clock's epoch so that tests can step back, as by 2000 s, without
  // going before it.
  NatClock::time_point now_ = NatClock::time_point{} + 10h;
  // The lambda reads now_ through this at each call, so later changes to now_ reach the table
  // without rebuilding it.
  NatTable table_{[this] { return now_; }};
};

TEST_F(NatTableTest, FreshTableIsEmptyAndTouchOfAMissingPortChangesNothing) {
  EXPECT_EQ(table_.len(), 0u);
  EXPECT_FALSE(table_.get(50000));
  table_.touch(50000);
  EXPECT_EQ(table_.len(), 0u);
  EXPECT_FALSE(table_.get(50000));
  table_.purge();
  EXPECT_EQ(table_.len(), 0u);
}

TEST_F(NatTableTest, GetReturnsACopyOfEveryField) {
  NatEntry e = entry("firefox.exe", 0x0100A8C0, 443);
  e.host = "www.example.com";
  e.client_addr = 0x0A00A8C0;
  e.pid = 4242;
  e.sniff = true;
  e.verdict = NatVerdict::AwaitHost;
  table_.insert(50001, e);

  auto got = table_.get(50001);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->process, "firefox.exe");
  EXPECT_EQ(got->host, "www.example.com");
  EXPECT_EQ(got->last_seen, now_);
  EXPECT_EQ(got->client_addr, 0x0A00A8C0u);
  EXPECT_EQ(got->dest_addr, 0x0100A8C0u);
  EXPECT_EQ(got->pid, 4242u);
  EXPECT_EQ(got->dest_port, 443);
  EXPECT_TRUE(got->sniff);
  EXPECT_EQ(got->verdict, NatVerdict::AwaitHost);

  // Changing the returned copy must leave the stored entry alone.
  got->process = "changed";
  got->host.reset();
  EXPECT_EQ(table_.get(50001)->process, "firefox.exe");
  EXPECT_EQ(table_.get(50001)->host, "www.example.com");
}

TEST_F(NatTableTest, VerdictValuesAreFixed) {
  EXPECT_EQ(static_cast<int>(NatVerdict::Redirect), 0);
  EXPECT_EQ(static_cast<int>(NatVerdict::AwaitHost), 1);
  EXPECT_EQ(static_cast<int>(NatVerdict::Block), 2);
}

TEST_F(NatTableTest, InsertingTwiceKeepsOnlyTheSecondEntry) {
  NatEntry first = entry("first.exe", 1, 80);
  first.host = "old.example";
  table_.insert(50002, first);
  // Moving time forward before the second insert proves that insert re-stamps last_seen rather
  // than keeping the first stamp.
  now_ += 5s;
  table_.insert(50002, entry("second.exe", 2, 443));
  table_.insert(50003, entry("other.exe", 3, 22));

  EXPECT_EQ(table_.len(), 2u);
  const auto got = table_.get(50002);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->process, "second.exe");
  EXPECT_FALSE(got->host);  // replaced whole, not merged
  EXPECT_EQ(got->dest_addr, 2u);
  EXPECT_EQ(got->dest_port, 443);
  EXPECT_EQ(got->last_seen, now_);
}

TEST_F(NatTableTest, InsertStampsTheEntryWithNow) {
  NatEntry e = entry("a.exe", 1, 80);
  e.last_seen = now_ - 1h;  // a stale stamp from the caller must not age it out
  table_.insert(50004, e);
  EXPECT_EQ(table_.get(50004)->last_seen, now_);
  table_.purge();
  EXPECT_TRUE(table_.get(50004));
}

TEST_F(NatTableTest, PurgeRemovesEntriesIdleFor600WholeSeconds) {
  table_.insert(1, entry("a.exe", 1, 80));
  table_.insert(2, entry("b.exe", 2, 80));
  now_ += 100s;
  table_.touch(1);
  const auto touched = now_;
  EXPECT_EQ(table_.get(1)->last_seen, touched);

  now_ = touched + 599s;  // port 2 is 699 s idle, port 1 is 599 s idle
  table_.purge();
  EXPECT_TRUE(table_.get(1));
  EXPECT_FALSE(table_.get(2));

  now_ = touched + 599s + 999ms;  // still 599 whole seconds
  table_.purge();
  EXPECT_TRUE(table_.get(1));

  // At exactly 600 s idle the entry goes, so the limit is inclusive.
  now_ = touched + 600s;
  table_.purge();
  EXPECT_FALSE(table_.get(1));
  EXPECT_EQ(table_.len(), 0u);
}

TEST_F(NatTableTest, EntrySeenAfterNowStays) {
  table_.insert(7, entry("a.exe", 1, 80));
  // Stepping the clock back gives a negative idle time, which purge treats as fresh.
  now_ -= 2000s;
  table_.purge();
  EXPECT_EQ(table_.len(), 1u);
}

TEST(NatTableClock, DefaultClockIsTheMonotonicOne) {
  NatTable table;
  // With no clock given, the stamp must fall between two NatClock::now readings taken around the
  // insert.
  const auto before = NatClock::now();
  table.insert(9, NatEntry{});
  const auto seen = table.get(9)->last_seen;
  EXPECT_GE(seen, before);
  EXPECT_LE(seen, NatClock::now());
}

}  // namespace
