#include "stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

JournalRecord record(int n, Outcome outcome = Outcome::Direct, std::uint64_t sent = 0,
                     std::uint64_t received = 0) {
  JournalRecord r;
  r.process = "app" + std::to_string(n) + ".exe";
  r.destination = "host" + std::to_string(n) + ".example:443";
  r.rule = "по умолчанию";
  r.outcome = outcome;
  r.bytes_sent = sent;
  r.bytes_received = received;
  return r;
}

int number_of(const JournalRecord& r) { return std::stoi(r.process.substr(3)); }

std::vector<int> numbers(const std::vector<JournalRecord>& records) {
  std::vector<int> out;
  for (const auto& r : records) out.push_back(number_of(r));
  return out;
}

TEST(Outcome, NamesAndValuesAreFixed) {
  EXPECT_STREQ(to_string(Outcome::Proxy), "Proxy");
  EXPECT_STREQ(to_string(Outcome::Direct), "Direct");
  EXPECT_STREQ(to_string(Outcome::Blocked), "Blocked");
  EXPECT_STREQ(to_string(Outcome::Failed), "Failed");
  EXPECT_EQ(static_cast<int>(Outcome::Proxy), 0);
  EXPECT_EQ(static_cast<int>(Outcome::Direct), 1);
  EXPECT_EQ(static_cast<int>(Outcome::Blocked), 2);
  EXPECT_EQ(static_cast<int>(Outcome::Failed), 3);
}

TEST(Journal, RollsOverAtCapacityWhileCountsKeepEveryPush) {
  Journal journal;
  const Outcome outcomes[] = {Outcome::Proxy, Outcome::Direct, Outcome::Blocked, Outcome::Failed};
  for (int i = 1; i <= 2001; ++i) journal.push(record(i, outcomes[i % 4], 10, 100));

  EXPECT_EQ(journal.size(), 2000u);
  const auto all = journal.newest(5000);
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(number_of(all.front()), 2001);
  EXPECT_EQ(number_of(all.back()), 2);  // record 1 is gone

  std::uint64_t sum = 0;
  for (Outcome o : outcomes) sum += journal.count(o);
  EXPECT_EQ(sum, 2001u);
  EXPECT_EQ(journal.count(Outcome::Direct), 501u);  // i % 4 == 1 for 1, 5, ..., 2001
  EXPECT_EQ(journal.bytes_sent(), 20010u);
  EXPECT_EQ(journal.bytes_received(), 200100u);
}

TEST(Journal, ClearEmptiesButKeepsCountsAndTotals) {
  Journal journal;
  journal.push(record(1, Outcome::Proxy, 5, 7));
  journal.push(record(2, Outcome::Failed, 1, 2));
  journal.clear();

  EXPECT_EQ(journal.size(), 0u);
  EXPECT_TRUE(journal.newest(300).empty());
  EXPECT_EQ(journal.count(Outcome::Proxy), 1u);
  EXPECT_EQ(journal.count(Outcome::Failed), 1u);
  EXPECT_EQ(journal.bytes_sent(), 6u);
  EXPECT_EQ(journal.bytes_received(), 9u);

  journal.push(record(3));
  EXPECT_EQ(numbers(journal.newest(300)), std::vector<int>{3});
}

TEST(Journal, NewestCopiesAtMostWhatIsAskedNewestFirst) {
  Journal journal;
  for (int i = 1; i <= 12; ++i) journal.push(record(i));

  EXPECT_EQ(numbers(journal.newest(300)),
            (std::vector<int>{12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(numbers(journal.newest(3)), (std::vector<int>{12, 11, 10}));
  EXPECT_TRUE(journal.newest(0).empty());
  EXPECT_TRUE(Journal().newest(50).empty());
}

TEST(Journal, NewestAfterRollOverIsInOrder) {
  Journal journal;
  for (int i = 1; i <= 2500; ++i) journal.push(record(i));
  EXPECT_EQ(numbers(journal.newest(3)), (std::vector<int>{2500, 2499, 2498}));
  const auto all = journal.newest(2000);
  for (std::size_t k = 0; k < all.size(); ++k) ASSERT_EQ(number_of(all[k]), 2500 - int(k));
}

TEST(Journal, SequenceNumbersRunOnAcrossRollOverAndClear) {
  Journal journal;
  EXPECT_EQ(journal.last_seq(), 0u);
  for (int i = 1; i <= 2005; ++i) EXPECT_EQ(journal.push(record(i)), std::uint64_t(i));
  EXPECT_EQ(journal.newest(1).front().seq, 2005u);
  EXPECT_EQ(journal.newest(2000).back().seq, 6u);

  journal.clear();
  EXPECT_EQ(journal.last_seq(), 2005u);
  journal.push(record(1));
  EXPECT_EQ(journal.newest(1).front().seq, 2006u);
}

TEST(Journal, SinceGivesNewRecordsOldestFirstWithinTheWindow) {
  Journal journal;
  for (int i = 1; i <= 10; ++i) journal.push(record(i));
  EXPECT_EQ(numbers(journal.since(7, 200)), (std::vector<int>{8, 9, 10}));
  EXPECT_EQ(numbers(journal.since(0, 4)), (std::vector<int>{7, 8, 9, 10}));
  EXPECT_TRUE(journal.since(10, 200).empty());
  EXPECT_TRUE(journal.since(99, 200).empty());

  // After roll-over only what is still held can be handed out.
  for (int i = 11; i <= 2100; ++i) journal.push(record(i));
  const auto rest = journal.since(5, 5000);
  ASSERT_EQ(rest.size(), 2000u);
  EXPECT_EQ(number_of(rest.front()), 101);
  EXPECT_EQ(number_of(rest.back()), 2100);
}

// For each pass: records pushed before it, and the contiguous run {first,
// last} it must hand out ({0, 0}: none).
struct ReaderCase {
  const char* name;
  std::vector<int> batches;
  std::vector<std::pair<int, int>> expected;
};

class JournalReaderTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(JournalReaderTest, HandsOutEachRecordOnce) {
  const ReaderCase& c = GetParam();
  Journal journal;
  JournalReader reader(200);
  int n = 0;
  for (std::size_t pass = 0; pass < c.batches.size(); ++pass) {
    for (int k = 0; k < c.batches[pass]; ++k) journal.push(record(++n));
    const auto [first, last] = c.expected[pass];
    std::vector<int> want;
    for (int i = first; first != 0 && i <= last; ++i) want.push_back(i);
    EXPECT_EQ(numbers(reader.next(journal)), want) << "pass " << pass;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Passes, JournalReaderTest,
    ::testing::Values(
        ReaderCase{"few", {3, 0, 2}, {{1, 3}, {0, 0}, {4, 5}}},
        ReaderCase{"more_than_window", {250, 10}, {{51, 250}, {251, 260}}},
        ReaderCase{"window_then_more", {200, 201, 1}, {{1, 200}, {202, 401}, {402, 402}}},
        ReaderCase{
            "across_roll_over", {1990, 30, 2500}, {{1791, 1990}, {1991, 2020}, {4321, 4520}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JournalReader, SeesRecordsPushedAfterAClear) {
  Journal journal;
  JournalReader reader(50);
  for (int i = 1; i <= 60; ++i) journal.push(record(i));
  EXPECT_EQ(reader.next(journal).size(), 50u);
  journal.push(record(61));
  journal.clear();  // 61 is gone before anyone read it
  journal.push(record(62));
  EXPECT_EQ(numbers(reader.next(journal)), std::vector<int>{62});
  EXPECT_TRUE(reader.next(journal).empty());
}

TEST(Journal, ConcurrentPushesAndReadsLoseNothing) {
  Journal journal;
  constexpr int kThreads = 4, kEach = 1000;
  std::atomic<bool> done{false};
  std::uint64_t read_total = 0;
  std::thread reader_thread([&] {
    JournalReader reader(Journal::kCapacity);
    std::uint64_t last = 0;
    while (!done.load()) {
      for (const auto& r : reader.next(journal)) {
        EXPECT_GT(r.seq, last);
        last = r.seq;
        ++read_total;
      }
    }
    read_total += reader.next(journal).size();
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) journal.push(record(i, Outcome::Proxy, 1, 2));
    });
  for (auto& w : writers) w.join();
  done = true;
  reader_thread.join();

  EXPECT_EQ(journal.count(Outcome::Proxy), std::uint64_t(kThreads * kEach));
  EXPECT_EQ(journal.bytes_received(), std::uint64_t(2 * kThreads * kEach));
  EXPECT_EQ(journal.last_seq(), std::uint64_t(kThreads * kEach));
  EXPECT_EQ(journal.size(), Journal::kCapacity);
  EXPECT_LE(read_total, std::uint64_t(kThreads * kEach));
}

}  // namespace
