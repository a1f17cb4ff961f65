#include "suggest.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

using std::chrono::seconds;

std::uint32_t addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::array<std::uint8_t, 4> bytes{a, b, c, d};
  std::uint32_t v;
  std::memcpy(&v, bytes.data(), 4);
  return v;
}

struct FakeClock {
  SuggestClock::time_point t = SuggestClock::time_point{} + std::chrono::hours(24);
  auto fn() {
    return [this] { return t; };
  }
};

const auto kDest = addr(203, 0, 113, 7);

// What the NETWORK layer does with the tracker's answers.
struct Feed {
  SuggestionTracker& t;
  FakeClock& clock;
  int recorded = 0;
  void syn(std::uint16_t client, int after_seconds = 0, std::uint32_t dest = kDest, std::uint16_t port = 443) {
    clock.t += seconds(after_seconds);
    if (t.note_syn(client, dest, port)) {
      t.record_candidate(dest, port, std::nullopt, "app.exe");
      ++recorded;
    }
  }
};

TEST(NoteSyn, ThirdUnansweredSynWithin30SecondsRecordsOnce) {
  // Seconds between SYNs of one client port, and whether each answered true.
  struct Case {
    const char* what;
    std::vector<int> gaps;
    std::vector<bool> want;
  };
  const Case cases[] = {
      {"two SYNs", {0, 1}, {false, false}},
      {"third SYN", {0, 1, 3}, {false, false, true}},
      {"fourth and fifth in the same window", {0, 1, 3, 7, 7}, {false, false, true, false, false}},
      {"third SYN exactly 30 s after the first", {0, 10, 20}, {false, false, true}},
      {"31 s after the first starts a new window", {0, 1, 30, 1, 1}, {false, false, false, false, true}},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    SuggestionTracker t(clock.fn());
    for (std::size_t i = 0; i < c.gaps.size(); ++i) {
      clock.t += seconds(c.gaps[i]);
      EXPECT_EQ(t.note_syn(50000, kDest, 443), c.want[i]) << c.what << ", SYN " << i + 1;
    }
  }
}

TEST(NoteSyn, WindowsAreKeptPerClientPortAndDestination) {
  FakeClock clock;
  SuggestionTracker t(clock.fn());
  EXPECT_FALSE(t.note_syn(50000, kDest, 443));
  EXPECT_FALSE(t.note_syn(50000, kDest, 443));
  EXPECT_FALSE(t.note_syn(50000, kDest, 80));
  EXPECT_FALSE(t.note_syn(50000, addr(203, 0, 113, 8), 443));
  EXPECT_FALSE(t.note_syn(50001, kDest, 443));
  EXPECT_TRUE(t.note_syn(50000, kDest, 443));
}

TEST(NoteAnswer, AnAckClearsEveryAttemptOfThatClientPort) {
  FakeClock clock;
  SuggestionTracker t(clock.fn());
  t.note_answer(50000);  // on an empty map: nothing to do
  Feed f{t, clock};
  f.syn(50000);
  f.syn(50000, 1);
  f.syn(50001);
  f.syn(50001, 1);
  t.note_answer(50000);
  f.syn(50000, 1);  // counts from one again
  f.syn(50001, 1);  // the other port is untouched: its third SYN records
  EXPECT_EQ(f.recorded, 1);
  f.syn(50000, 1);
  EXPECT_EQ(f.recorded, 1);
  f.syn(50000, 1);
  EXPECT_EQ(f.recorded, 2);
}

TEST(RecordCandidate, TwoClientPortsMakeOneCandidateWithTwoAttempts) {
  FakeClock clock;
  SuggestionTracker t(clock.fn());
  Feed f{t, clock};
  for (std::uint16_t client : {50000, 50001})
    for (int i = 0; i < 3; ++i) f.syn(client, 1);
  const auto list = t.candidates();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].address, kDest);
  EXPECT_EQ(list[0].port, 443);
  EXPECT_EQ(list[0].attempts, 2u);
  EXPECT_EQ(list[0].process, "app.exe");
  EXPECT_EQ(list[0].host, std::nullopt);
  EXPECT_EQ(t.candidate_count(), 1u);
}

TEST(RecordCandidate, FirstNameStaysAndLatestKnownProgramWins) {
  FakeClock clock;
  SuggestionTracker t(clock.fn());
  t.record_candidate(kDest, 443, std::nullopt, "first.exe");
  t.record_candidate(kDest, 443, "blocked.example", "");
  EXPECT_EQ(t.candidates()[0].host, "blocked.example");
  EXPECT_EQ(t.candidates()[0].process, "first.exe");  // an empty name does not replace
  t.record_candidate(kDest, 443, "other.example", "second.exe");
  const auto c = t.candidates()[0];
  EXPECT_EQ(c.host, "blocked.example");
  EXPECT_EQ(c.process, "second.exe");
  EXPECT_EQ(c.attempts, 3u);
}

TEST(Candidates, NewestFirst) {
  FakeClock clock;
  SuggestionTracker t(clock.fn());
  t.record_candidate(addr(1, 1, 1, 1), 443, std::nullopt, "");
  clock.t += seconds(5);
  t.record_candidate(addr(2, 2, 2, 2), 443, std::nullopt, "");
  clock.t += seconds(5);
  t.record_candidate(addr(3, 3, 3, 3), 443, std::nullopt, "");
  clock.t += seconds(5);
  t.record_candidate(addr(1, 1, 1, 1), 443, std::nullopt, "");  // seen again: newest
  const auto list = t.candidates();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].address, addr(1, 1, 1, 1));
  EXPECT_EQ(list[1].address, addr(3, 3, 3, 3));
  EXPECT_EQ(list[2].address, addr(2, 2, 2, 2));
}

TEST(TakeAndDismiss, DismissedKeysAreNeverRecordedAgain) {
  FakeClock clock;
  SuggestionTracker t(clock.fn());
  t.record_candidate(kDest, 443, "blocked.example", "a.exe");
  t.record_candidate(addr(198, 51, 100, 9), 443, std::nullopt, "a.exe");
  t.record_candidate(addr(198, 51, 100, 10), 80, std::nullopt, "a.exe");

  t.dismiss(kDest, 443);
  t.dismiss(addr(198, 51, 100, 9), 443);
  t.dismiss(addr(9, 9, 9, 9), 443);  // no such candidate: hides nothing
  EXPECT_EQ(t.candidate_count(), 1u);

  struct Case {
    const char* what;
    std::uint32_t address;
    std::uint16_t port;
    std::optional<std::string> host;
    bool recorded;
  };
  const Case cases[] = {
      {"same name, other address and port", addr(203, 0, 113, 99), 8443, "blocked.example", false},
      {"same address, no name, other port", addr(198, 51, 100, 9), 8080, std::nullopt, false},
      {"dismissed address under a name", addr(198, 51, 100, 9), 443, "named.example", true},
      {"another address", addr(198, 51, 100, 11), 443, std::nullopt, true},
      {"never dismissed", addr(9, 9, 9, 9), 443, std::nullopt, true},
  };
  for (const auto& c : cases) {
    const auto before = t.candidate_count();
    t.record_candidate(c.address, c.port, c.host, "b.exe");
    EXPECT_EQ(t.candidate_count() - before, c.recorded ? 1u : 0u) << c.what;
  }

  const auto taken = t.take(addr(198, 51, 100, 10), 80);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->process, "a.exe");
  EXPECT_EQ(t.take(addr(198, 51, 100, 10), 80), std::nullopt);
  // Taking does not hide: the destination can come back.
  t.record_candidate(addr(198, 51, 100, 10), 80, std::nullopt, "");
  EXPECT_TRUE(t.take(addr(198, 51, 100, 10), 80));
}

TEST(Purge, AttemptsGoAt30Seconds) {
  FakeClock clock;
  SuggestionTracker t(clock.fn());
  Feed f{t, clock};
  f.syn(50000);
  f.syn(50000, 1);
  clock.t += seconds(28);
  t.purge();  // the attempt is 29 s old: kept
  f.syn(50000, 0);
  EXPECT_EQ(f.recorded, 1);

  f.syn(50001);
  f.syn(50001, 1);
  clock.t += seconds(29);
  t.purge();  // 30 s old: gone, so the next SYN starts over
  f.syn(50001);
  EXPECT_EQ(f.recorded, 1);
}

TEST(Purge, CandidatesUnseenForAnHourGo) {
  FakeClock clock;
  SuggestionTracker t(clock.fn());
  t.record_candidate(addr(1, 1, 1, 1), 443, std::nullopt, "");
  clock.t += seconds(10);
  t.record_candidate(addr(2, 2, 2, 2), 443, std::nullopt, "");
  clock.t += seconds(3589);
  t.purge();
  EXPECT_EQ(t.candidate_count(), 2u);
  clock.t += seconds(1);
  t.purge();
  const auto left = t.candidates();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].address, addr(2, 2, 2, 2));
  clock.t += seconds(10);
  t.purge();
  EXPECT_EQ(t.candidate_count(), 0u);
}

}  // namespace
