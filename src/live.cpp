/*
 * Keeps a live table of open connections with their byte counters, running totals and a ring of
 * recent transfer rates. open registers a connection under the mutex and returns an Entry that
 * removes it when destroyed or overwritten, folding its final counts into the ended totals. close
 * only marks the connection and calls its stored closer; removal still waits for the Entry. sample
 * compares counters with the previous sample, per connection and in total, and adds one graph
 * point from its second call on.
 */
#include "live.h"

#include <algorithm>
#include <utility>

namespace live {

namespace {

// 3000 bytes over 1500 ms gives 2000 per second; zero elapsed time, as on the first sample, gives
// 0.
std::uint64_t per_second(std::uint64_t bytes, Clock::duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (ms <= 0) return 0;
  return bytes * 1000 / static_cast<std::uint64_t>(ms);
}

}  // namespace

Table::Entry::Entry(Entry&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), connection_(std::move(other.connection_)) {}

Table::Entry& Table::Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    if (table_ && connection_) table_->remove(*connection_);
    table_ = std::exchange(other.table_, nullptr);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

Table::Entry::~Entry() {
  if (table_ && connection_) table_->remove(*connection_);
}

Table::Table(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

Table::Entry Table::open(Description description, std::function<void()> close) {
  const auto opened = now_();
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  auto connection = std::make_shared<Connection>(id, std::move(description), opened);
  listed_.emplace(id, Listed{connection, std::move(close)});
  return Entry(this, std::move(connection));
}

void Table::remove(const Connection& connection) {
  std::function<void()> close;  // destroyed after the lock is let go
  std::lock_guard lock(mu_);
  const auto it = listed_.find(connection.id);
  if (it == listed_.end()) return;
  // Final counts move into the ended totals before erasing, so totals and sample keep counting
  // bytes of finished connections.
  ended_up_ += connection.up.load(std::memory_order_relaxed);
  ended_down_ += connection.down.load(std::memory_order_relaxed);
  close = std::move(it->second.close);
  listed_.erase(it);
  seen_.erase(connection.id);
}

bool Table::close(std::uint64_t id) {
  std::function<void()> close;
  {
    std::lock_guard lock(mu_);
    const auto it = listed_.find(id);
    if (it == listed_.end()) return false;
    it->second.connection->closed_by_user.store(true, std::memory_order_relaxed);
    // The closer is copied, not moved, and called outside the lock; the row stays listed until
    // remove runs, so close returns true for the same id until then.
    close = it->second.close;
  }
  if (close) close();
  return true;
}

std::size_t Table::size() const {
  std::lock_guard lock(mu_);
  return listed_.size();
}

std::vector<Row> Table::sample() {
  const auto now = now_();
  std::lock_guard lock(mu_);
  const auto elapsed = sampled_ ? now - last_sample_ : Clock::duration::zero();
  std::vector<Row> rows;
  rows.reserve(listed_.size());
  std::uint64_t total_up = ended_up_;
  std::uint64_t total_down = ended_down_;
  for (const auto& [id, listed] : listed_) {
    const Connection& c = *listed.connection;
    Row row;
    row.id = id;
    row.description = c.description;
    row.open_for = std::chrono::duration_cast<std::chrono::seconds>(now - c.opened);
    row.up = c.up.load(std::memory_order_relaxed);
    row.down = c.down.load(std::memory_order_relaxed);
    // A new connection gets a zero point here, so its first rate covers every byte since it
    // opened.
    Point& seen = seen_[id];
    row.up_rate = per_second(row.up - seen.up, elapsed);
    row.down_rate = per_second(row.down - seen.down, elapsed);
    seen = {row.up, row.down};
    total_up += row.up;
    total_down += row.down;
    rows.push_back(std::move(row));
  }
  if (sampled_) {
    // Totals include ended connections, so the running total never shrinks and the unsigned
    // difference stays correct when a connection ends between samples.
    graph_[graph_next_] = {per_second(total_up - seen_total_up_, elapsed),
                           per_second(total_down - seen_total_down_, elapsed)};
    graph_next_ = (graph_next_ + 1) % kGraphPoints;
  }
  seen_total_up_ = total_up;
  seen_total_down_ = total_down;
  last_sample_ = now;
  sampled_ = true;
  // Newest first, since ids only grow.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.id > b.id; });
  return rows;
}

std::array<Point, kGraphPoints> Table::graph() const {
  std::lock_guard lock(mu_);
  std::array<Point, kGraphPoints> ordered;
  // graph_next_ is the oldest slot, so the copy runs from oldest to newest.
  for (std::size_t i = 0; i < kGraphPoints; ++i) ordered[i] = graph_[(graph_next_ + i) % kGraphPoints];
  return ordered;
}

Point Table::totals() const {
  std::lock_guard lock(mu_);
  Point total{ended_up_, ended_down_};
  for (const auto& [id, listed] : listed_) {
    total.up += listed.connection->up.load(std::memory_order_relaxed);
    total.down += listed.connection->down.load(std::memory_order_relaxed);
  }
  return total;
}

}  // namespace live
