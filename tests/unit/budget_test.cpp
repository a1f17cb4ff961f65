#include "budget.h"

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/error.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

struct PlanCase {
  std::uint64_t limit;
  std::uint64_t threads;
  std::uint64_t reserve;
  std::uint64_t ceiling;
};

// The limits met in practice: this machine's 20000, a desktop's 1024 and
// 524288, a root process at the kernel's 1048576, the Windows allowance, a
// tiny limit that caps the reserve at half, and none at all.
TEST(BudgetPlan, ReserveAndCeilingFromTheLimit) {
  const PlanCase cases[] = {
      {20000, 2, 128 + 32 + 1250, (20000 - 1410) / 2},
      {1024, 2, 128 + 32 + 64, 400},
      {524288, 8, 128 + 128 + 32768, (524288 - 33024) / 2},
      {1048576, 16, 128 + 256 + 65536, (1048576 - 65920) / 2},
      {65536, 4, 128 + 64 + 4096, (65536 - 4288) / 2},
      {300, 2, 150, 75},
      {1, 2, 0, 0},
      {0, 2, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("limit {}, {} threads", c.limit, c.threads));
    const budget::Plan p = budget::plan(c.limit, c.threads);
    EXPECT_EQ(p.limit, c.limit);
    EXPECT_EQ(p.reserve, c.reserve);
    EXPECT_EQ(p.ceiling, c.ceiling);
    // The connections and the reserve fit in the limit together.
    EXPECT_LE(p.ceiling * budget::kDescriptorsPerConnection + p.reserve, c.limit);
  }
}

// The 9000 connections of the load benchmark fit under this machine's limit.
TEST(BudgetPlan, NineThousandConnectionsFitUnderTwentyThousand) {
  EXPECT_GE(budget::plan(20000, 2).ceiling, 9000u);
}

std::vector<budget::Place> fill(budget::Gate& gate, int n) {
  std::vector<budget::Place> places;
  for (int i = 0; i < n; ++i) {
    auto a = gate.enter();
    EXPECT_TRUE(a.place) << "place " << i;
    places.push_back(std::move(a.place));
  }
  return places;
}

TEST(BudgetGate, WithoutACeilingEveryConnectionGetsAPlace) {
  budget::Gate gate;
  auto places = fill(gate, 1000);
  EXPECT_EQ(gate.held(), 1000u);
  EXPECT_EQ(gate.refused(), 0u);
  places.clear();
  EXPECT_EQ(gate.held(), 0u);
}

// At the ceiling each further connection is refused and counted; only the
// first refusal starts an episode, and a new one starts only after a tenth
// of the ceiling was free again.
TEST(BudgetGate, RefusesAtTheCeilingAndStartsAnEpisodeOnce) {
  budget::Gate gate;
  gate.set_ceiling(20);
  auto places = fill(gate, 20);

  auto first = gate.enter();
  EXPECT_FALSE(first.place);
  EXPECT_TRUE(first.episode_starts);
  auto second = gate.enter();
  EXPECT_FALSE(second.place);
  EXPECT_FALSE(second.episode_starts);
  EXPECT_EQ(gate.refused(), 2u);
  EXPECT_EQ(gate.held(), 20u);

  // One place free and taken again: the same episode.
  places.pop_back();
  places.push_back(gate.enter().place);
  EXPECT_TRUE(places.back());
  EXPECT_FALSE(gate.enter().episode_starts);

  // Two free (18 held, the low-water mark of a ceiling of 20): over.
  places.pop_back();
  places.pop_back();
  EXPECT_EQ(gate.held(), 18u);
  places.push_back(gate.enter().place);
  places.push_back(gate.enter().place);
  const auto again = gate.enter();
  EXPECT_FALSE(again.place);
  EXPECT_TRUE(again.episode_starts);
  EXPECT_EQ(gate.refused(), 4u);

  // Refusals for lack of descriptors are counted without an episode.
  gate.count_refused();
  EXPECT_EQ(gate.refused(), 5u);
}

TEST(BudgetGate, APlaceIsGivenBackOnceWhereverItMoves) {
  budget::Gate gate;
  gate.set_ceiling(1);
  budget::Place a = gate.enter().place;
  ASSERT_TRUE(a);
  budget::Place b = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(gate.held(), 1u);
  budget::Place c;
  c = std::move(b);
  EXPECT_EQ(gate.held(), 1u);
  c = budget::Place();
  EXPECT_EQ(gate.held(), 0u);
  EXPECT_TRUE(gate.enter().place);
}

TEST(BudgetGate, ManyThreadsNeverHoldMoreThanTheCeiling) {
  budget::Gate gate;
  gate.set_ceiling(8);
  std::atomic<std::uint64_t> most{0};
  std::atomic<std::uint64_t> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        auto a = gate.enter();
        if (!a.place) continue;
        ++admitted;
        const std::uint64_t now = gate.held();
        std::uint64_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 8u);
  EXPECT_EQ(gate.held(), 0u);
  EXPECT_EQ(admitted.load() + gate.refused(), 80000u);
}

// What the platform's socket calls report (Asio's codes: errno values on
// Linux, WSA codes on Windows) and what the C library reports.
TEST(BudgetShortage, OnlyRunningOutOfDescriptorsOrBuffersCounts) {
  const std::pair<std::error_code, bool> cases[] = {
      {asio::error::no_descriptors, true},
      {asio::error::no_buffer_space, true},
      {std::make_error_code(std::errc::too_many_files_open), true},
      {std::make_error_code(std::errc::too_many_files_open_in_system), true},
      {asio::error::connection_refused, false},
      {asio::error::would_block, false},
      {asio::error::eof, false},
      {std::error_code(), false},
  };
  for (const auto& [ec, shortage] : cases) {
    SCOPED_TRACE(ec.message());
    EXPECT_EQ(budget::is_shortage(ec), shortage);
    const std::uint64_t before = budget::shortages();
    budget::noting_shortage(ec);
    EXPECT_EQ(budget::shortages() - before, shortage ? 1u : 0u);
  }
}

}  // namespace
