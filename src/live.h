#pragma once
// The connections the relay holds now, with their bytes as they move: for
// the window's "Сейчас" view, its speeds and its traffic graph. A copy loop
// adds what it moved to its own connection's two counters (relaxed atomics,
// one writer each); nothing on the copy path takes a lock. The window reads
// once a second.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "stats.h"

namespace live {

using Clock = std::chrono::steady_clock;

// What the window shows of a connection besides its bytes.
struct Description {
  std::string process;
  std::string destination;  // "host:port" or "a.b.c.d:port"
  std::string rule;
  Outcome route = Outcome::Direct;  // Proxy or Direct
  bool udp = false;
};

struct Connection {
  Connection(std::uint64_t id, Description description, Clock::time_point opened)
      : id(id), description(std::move(description)), opened(opened) {}

  const std::uint64_t id;
  const Description description;
  const Clock::time_point opened;
  std::atomic<std::uint64_t> up{0};    // program to remote
  std::atomic<std::uint64_t> down{0};  // remote to program
  std::atomic<bool> closed_by_user{false};

  void add_up(std::uint64_t n) { up.fetch_add(n, std::memory_order_relaxed); }
  void add_down(std::uint64_t n) { down.fetch_add(n, std::memory_order_relaxed); }
};

// One row of "Сейчас".
struct Row {
  std::uint64_t id = 0;
  Description description;
  std::chrono::seconds open_for{0};
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  std::uint64_t up_rate = 0;  // bytes a second over the last sample
  std::uint64_t down_rate = 0;
};

// Bytes a second both ways, one point a second.
struct Point {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
};
inline constexpr std::size_t kGraphPoints = 60;

class Table {
 public:
  explicit Table(std::function<Clock::time_point()> now = &Clock::now);
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // The relay's hold on one connection: listed while it lives; its bytes
  // stay in the totals after it ends.
  class Entry {
   public:
    Entry() = default;
    Entry(Table* table, std::shared_ptr<Connection> connection) : table_(table), connection_(std::move(connection)) {}
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&& other) noexcept;
    ~Entry();
    Connection* operator->() const { return connection_.get(); }
    Connection* get() const { return connection_.get(); }

   private:
    Table* table_ = nullptr;
    std::shared_ptr<Connection> connection_;
  };

  // Lists a connection; `close` ends both its legs (called on the window's
  // thread: it must hand the work to the connection's own executor).
  Entry open(Description description, std::function<void()> close);

  // Asks the connection to end; false when it is no longer listed.
  bool close(std::uint64_t id);

  std::size_t size() const;

  // Takes a sample now: the rows, newest first, with their speeds since
  // the last sample, and one more point of the graph.
  std::vector<Row> sample();

  // The last 60 points, oldest first (zeros before the first samples).
  std::array<Point, kGraphPoints> graph() const;

  // Every byte counted so far, of ended connections and listed ones.
  Point totals() const;

 private:
  struct Listed {
    std::shared_ptr<Connection> connection;
    std::function<void()> close;
  };
  void remove(const Connection& connection);

  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, Listed> listed_;
  // Bytes of connections that have ended, and where each listed one stood at
  // the last sample.
  std::uint64_t ended_up_ = 0;
  std::uint64_t ended_down_ = 0;
  std::unordered_map<std::uint64_t, Point> seen_;
  std::uint64_t seen_total_up_ = 0;
  std::uint64_t seen_total_down_ = 0;
  Clock::time_point last_sample_{};
  bool sampled_ = false;
  std::array<Point, kGraphPoints> graph_{};
  std::size_t graph_next_ = 0;
};

}  // namespace live
