#pragma once
// The descriptor budget: how many relayed connections the process holds at
// once. Its open-file limit, less a reserve for everything else that opens
// descriptors (the capture, the log, the helper, the probes, the window, the
// copy pipes, connections being set up), gives a ceiling; at the ceiling a
// new connection is refused at once instead of taking the last descriptors
// that the connections already held, and the probe, need. Nothing here
// touches the system: the limit comes from the platform layer.

#include <atomic>
#include <cstdint>
#include <system_error>

namespace budget {

// A held connection: the program's socket and the outgoing one.
inline constexpr std::uint64_t kDescriptorsPerConnection = 2;
// The capture's handles and maps, the log, the helper and its pipes, the
// probe's sockets, the window.
inline constexpr std::uint64_t kFixedReserve = 128;
// Empty pipes each copy thread keeps for the next bytes in flight.
inline constexpr std::uint64_t kPipesKeptPerThread = 8;
// A sixteenth of the limit for what a connection opens on its way in and
// briefly: a resolver's socket, staggered connection attempts, pipes with
// bytes in flight.
inline constexpr std::uint64_t kSetupShareDivisor = 16;

struct Plan {
  std::uint64_t limit = 0;    // descriptors the process may open
  std::uint64_t reserve = 0;  // kept back from connections (at most half the limit)
  std::uint64_t ceiling = 0;  // connections held at once
};

// The plan for a process allowed `limit` descriptors whose run time copies on
// `threads` threads.
Plan plan(std::uint64_t limit, std::uint64_t threads);

class Gate;

// One held connection's place; given back when destroyed.
class Place {
 public:
  Place() = default;
  Place(Place&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
  Place& operator=(Place&& other) noexcept;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() { give_back(); }

  explicit operator bool() const { return gate_ != nullptr; }

 private:
  friend class Gate;
  explicit Place(Gate* gate) : gate_(gate) {}
  void give_back();

  Gate* gate_ = nullptr;
};

// Admits connections up to a ceiling and counts the ones it refuses. Safe
// from any thread; outlives every Place it gave.
class Gate {
 public:
  struct Admission {
    Place place;                  // empty: refused
    bool episode_starts = false;  // a refusal, the first since the gate last had room to spare
  };

  // No ceiling until one is set.
  void set_ceiling(std::uint64_t connections) { ceiling_.store(connections); }
  std::uint64_t ceiling() const { return ceiling_.load(); }

  // A place, or a refusal (counted) when the ceiling is reached.
  Admission enter();
  // Counts a connection refused for another reason (the process had no
  // descriptor left for it).
  void count_refused() { refused_.fetch_add(1, std::memory_order_relaxed); }

  std::uint64_t held() const { return held_.load(); }
  std::uint64_t refused() const { return refused_.load(); }

 private:
  friend class Place;
  void leave();

  std::atomic<std::uint64_t> ceiling_{UINT64_MAX};
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> refused_{0};
  // Set by the first refusal, cleared once a tenth of the ceiling is free
  // again, so that a full gate says so once and not at every refusal.
  std::atomic<bool> refusing_{false};
};

// Whether an error means the process (or the system) has no descriptor or
// socket left: EMFILE, ENFILE, ENOBUFS and their Windows socket codes.
bool is_shortage(const std::error_code& ec);

// A process-wide count of shortages met anywhere (connects, accepts, pipes),
// so that a check that failed for lack of descriptors is not mistaken for a
// dead outbound.
void note_shortage();
std::uint64_t shortages();

// Notes `ec` when it is a shortage; returns `ec`.
const std::error_code& noting_shortage(const std::error_code& ec);

}  // namespace budget
