#pragma once
// The connection journal: the newest 2000 finished connections with their
// route, rule and byte counts, plus running totals that outlive `clear`.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

enum class Outcome : std::uint8_t { Proxy = 0, Direct = 1, Blocked = 2, Failed = 3 };
inline constexpr std::size_t kOutcomeCount = 4;

// "Proxy", "Direct", "Blocked", "Failed".
const char* to_string(Outcome outcome);

struct JournalRecord {
  std::string process;      // program file name; may be empty
  std::string destination;  // "host:port" or "a.b.c.d:port"
  std::string rule;         // rule label
  std::optional<std::string> error;
  std::chrono::system_clock::time_point time;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  Outcome outcome = Outcome::Proxy;
  bool udp = false;  // a UDP flow, filed once it went idle
  // Set by `push`: 1, 2, 3... for the life of the journal, never reused, not
  // reset by `clear`, so a reader can tell new records from ones it has seen.
  std::uint64_t seq = 0;
};

class Journal {
 public:
  static constexpr std::size_t kCapacity = 2000;

  Journal();  // reserves room for kCapacity records once
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Counts the record, then appends it, dropping the oldest when full.
  // Returns the record's sequence number.
  std::uint64_t push(JournalRecord record);

  // Copies of the min(n, size) newest records, newest first.
  std::vector<JournalRecord> newest(std::size_t n) const;

  // Copies of the records with seq > after, at most the `max` newest of them,
  // oldest first.
  std::vector<JournalRecord> since(std::uint64_t after, std::size_t max) const;

  // Removes every record; counts, totals and the sequence go on.
  void clear();

  std::size_t size() const;
  std::uint64_t last_seq() const;  // of the newest push; 0 before any

  std::uint64_t count(Outcome outcome) const;
  std::uint64_t bytes_sent() const;
  std::uint64_t bytes_received() const;

 private:
  // Oldest-first position i of the ring.
  const JournalRecord& at(std::size_t i) const;

  std::array<std::atomic<std::uint64_t>, kOutcomeCount> counts_{};
  std::atomic<std::uint64_t> bytes_sent_{0};
  std::atomic<std::uint64_t> bytes_received_{0};

  mutable std::mutex mutex_;
  std::vector<JournalRecord> ring_;  // grows to kCapacity, then is overwritten
  std::size_t oldest_ = 0;           // index of the oldest record once full
  std::uint64_t last_seq_ = 0;
};

// Hands a reader each new record once: every call returns, oldest first, the
// records pushed since the previous call, at most the `window` newest of them
// (older ones that arrived in between are skipped, never repeated).
class JournalReader {
 public:
  explicit JournalReader(std::size_t window) : window_(window) {}
  std::vector<JournalRecord> next(const Journal& journal);

 private:
  std::size_t window_;
  std::uint64_t seen_ = 0;
};
