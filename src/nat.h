#pragma once
// The interception table: for every connection turned towards the relay, the
// client's local port leads to the real destination, the program and, when
// known, the site name. One lock, held for one map operation only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

// What the engine decided when it redirected the connection.
enum class NatVerdict : std::uint8_t { Redirect = 0, AwaitHost = 1, Block = 2 };

using NatClock = std::chrono::steady_clock;

struct NatEntry {
  std::string process;              // lower-case file name; empty when unknown
  std::optional<std::string> host;  // site name behind a substitute address
  NatClock::time_point last_seen;   // set by insert, refreshed by touch
  std::uint32_t client_addr = 0;    // network byte order; 0 when unknown
  std::uint32_t dest_addr = 0;      // network byte order
  std::uint32_t pid = 0;
  std::uint16_t dest_port = 0;      // host byte order
  bool sniff = false;               // the relay may read the first bytes for the name
  NatVerdict verdict = NatVerdict::Redirect;
};

class NatTable {
 public:
  // An entry idle this long is removed by purge: a TCP connection's, and a
  // UDP flow's, which has no end of its own.
  static constexpr std::chrono::seconds kIdleLimit{600};
  static constexpr std::chrono::seconds kUdpIdleLimit{120};

  // `now` is the monotonic clock the table reads; tests pass their own.
  explicit NatTable(std::function<NatClock::time_point()> now = &NatClock::now);
  explicit NatTable(std::chrono::seconds idle_limit, std::function<NatClock::time_point()> now = &NatClock::now);

  NatTable(const NatTable&) = delete;
  NatTable& operator=(const NatTable&) = delete;

  // Stores the entry under the client port (host byte order), replacing any
  // entry there; its last_seen becomes now.
  void insert(std::uint16_t port, NatEntry entry);

  // A copy of the entry for the port, or nothing.
  std::optional<NatEntry> get(std::uint16_t port) const;

  // Sets the entry's last_seen to now; does nothing when there is none.
  void touch(std::uint16_t port);

  // Number of entries.
  std::size_t len() const;

  // Removes every entry idle for the idle limit (whole seconds) or more; an
  // entry seen after now stays.
  void purge();

 private:
  std::chrono::seconds idle_limit_ = kIdleLimit;
  std::function<NatClock::time_point()> now_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint16_t, NatEntry> map_;
};
