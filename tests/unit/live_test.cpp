// The relay's live table: rows, speeds, the graph and closing, with copy
// loops adding from their own threads while the window samples.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "live.h"

namespace {

using namespace std::chrono_literals;

class LiveTableTest : public ::testing::Test {
 protected:
  live::Clock::time_point now_{std::chrono::hours(1)};
  live::Table table_{[this] { return now_; }};

  static live::Description to(const char* destination) {
    live::Description d;
    d.process = "curl.exe";
    d.destination = destination;
    d.rule = "Пример";
    d.route = Outcome::Proxy;
    return d;
  }
};

TEST_F(LiveTableTest, RowsNewestFirstWithTheirSpeedsAndTheGraph) {
  auto first = table_.open(to("a.example:443"), {});
  now_ += 5s;
  auto second = table_.open(to("b.example:443"), {});
  EXPECT_EQ(table_.sample().size(), 2u);  // the first sample only sets the mark

  first->add_up(1000);
  first->add_down(4000);
  second->add_down(2000);
  now_ += 2s;
  auto rows = table_.sample();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].description.destination, "b.example:443");
  EXPECT_EQ(rows[0].open_for, 2s);
  EXPECT_EQ(rows[0].down, 2000u);
  EXPECT_EQ(rows[0].down_rate, 1000u);
  EXPECT_EQ(rows[1].open_for, 7s);
  EXPECT_EQ(rows[1].up_rate, 500u);
  EXPECT_EQ(rows[1].down_rate, 2000u);
  auto graph = table_.graph();
  EXPECT_EQ(graph.back().up, 500u);
  EXPECT_EQ(graph.back().down, 3000u);
  EXPECT_EQ(graph.front().down, 0u);

  // A connection that ends between samples still counts in the graph once,
  // and is gone from the rows.
  second->add_down(1000);
  { auto ended = std::move(second); }
  now_ += 1s;
  rows = table_.sample();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].down_rate, 0u);
  graph = table_.graph();
  EXPECT_EQ(graph.back().down, 1000u);
  now_ += 1s;
  table_.sample();
  EXPECT_EQ(table_.graph().back().down, 0u);
}

TEST_F(LiveTableTest, CloseAsksTheConnectionOnceAndForgetsEndedOnes) {
  int asked = 0;
  std::uint64_t id = 0;
  {
    auto entry = table_.open(to("a.example:443"), [&] { ++asked; });
    id = entry->id;
    EXPECT_TRUE(table_.close(id));
    EXPECT_TRUE(entry->closed_by_user.load());
    EXPECT_EQ(asked, 1);
  }
  EXPECT_EQ(table_.size(), 0u);
  EXPECT_FALSE(table_.close(id));
  EXPECT_EQ(asked, 1);
}

// Copy loops add from their threads while the window samples and
// connections come and go: no byte is lost or counted twice.
TEST_F(LiveTableTest, ConcurrentCopiesAndSamplesAddUp) {
  live::Table table;  // the real clock
  constexpr int kThreads = 4;
  constexpr int kConnections = 50;
  constexpr int kTurns = 200;
  std::atomic<bool> done{false};
  std::thread window([&] {
    while (!done.load()) {
      table.sample();
      table.graph();
      for (const auto& row : table.sample()) table.close(row.id + 1000000);  // no such rows
    }
  });
  std::vector<std::thread> copies;
  for (int t = 0; t < kThreads; ++t)
    copies.emplace_back([&] {
      for (int c = 0; c < kConnections; ++c) {
        auto entry = table.open(to("x:1"), [] {});
        for (int i = 0; i < kTurns; ++i) {
          entry->add_up(3);
          entry->add_down(5);
        }
      }
    });
  for (auto& c : copies) c.join();
  done.store(true);
  window.join();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_TRUE(table.sample().empty());
  const auto totals = table.totals();
  EXPECT_EQ(totals.up, std::uint64_t{kThreads} * kConnections * kTurns * 3);
  EXPECT_EQ(totals.down, std::uint64_t{kThreads} * kConnections * kTurns * 5);
}

}  // namespace
