#pragma once
// Rule suggestions: a direct connection whose client sends its third SYN
// within 30 seconds without ever sending an ACK is taken as blocked on the way,
// and its destination becomes a candidate for a new rule.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

using SuggestClock = std::chrono::steady_clock;

// A destination that direct connections failed to reach: offered as a rule.
struct Candidate {
  std::string process;              // file name from the latest attempt that knew it; may be empty
  std::optional<std::string> host;  // the first site name learned for the destination
  SuggestClock::time_point last_seen;
  std::uint32_t address = 0;        // network byte order
  std::uint32_t attempts = 0;       // how many times it was recorded
  std::uint16_t port = 0;
};

class SuggestionTracker {
 public:
  static constexpr std::chrono::seconds kAttemptWindow{30};
  static constexpr std::chrono::seconds kCandidateLifetime{3600};

  // `now` is the monotonic clock the tracker reads; tests pass their own.
  explicit SuggestionTracker(std::function<SuggestClock::time_point()> now = &SuggestClock::now);
  SuggestionTracker(const SuggestionTracker&) = delete;
  SuggestionTracker& operator=(const SuggestionTracker&) = delete;

  // One SYN without ACK of an unredirected connection; true exactly for the
  // third SYN of a 30-second window, when a candidate is to be recorded.
  bool note_syn(std::uint16_t client_port, std::uint32_t address, std::uint16_t port);

  // The client sent an ACK from this port: its attempts, to any destination, are forgotten.
  void note_answer(std::uint16_t client_port);

  // Records (or counts again) the destination, unless its key (site name, else
  // dotted address) was dismissed.
  void record_candidate(std::uint32_t address, std::uint16_t port, std::optional<std::string> host,
                        const std::string& process);

  // Copies of all candidates, latest last_seen first.
  std::vector<Candidate> candidates() const;
  std::size_t candidate_count() const;

  // Removes and returns the candidate (the user makes a rule of it).
  std::optional<Candidate> take(std::uint32_t address, std::uint16_t port);

  // Removes the candidate and never records its key again while the program runs.
  void dismiss(std::uint32_t address, std::uint16_t port);

  // Drops attempts 30 s old or more and candidates unseen for 3600 s or more.
  void purge();

 private:
  struct AttemptKey {
    std::uint16_t client_port;
    std::uint32_t address;
    std::uint16_t port;
    bool operator==(const AttemptKey&) const = default;
  };
  struct AttemptKeyHash {
    std::size_t operator()(const AttemptKey& k) const;
  };
  struct Attempt {
    std::uint32_t count = 0;
    SuggestClock::time_point stamp;
  };
  static std::uint64_t destination_key(std::uint32_t address, std::uint16_t port);

  std::function<SuggestClock::time_point()> now_;

  std::mutex attempts_mu_;
  std::unordered_map<AttemptKey, Attempt, AttemptKeyHash> attempts_;
  std::atomic<std::size_t> attempt_count_{0};  // lets note_answer skip the lock when empty

  mutable std::mutex candidates_mu_;
  std::unordered_map<std::uint64_t, Candidate> candidates_;

  std::mutex hidden_mu_;
  std::vector<std::string> hidden_;
};
