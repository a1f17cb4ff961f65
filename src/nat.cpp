/*
 * Keeps one map from client port to entry behind a single mutex: insert stamps last_seen from the
 * injected clock, touch refreshes it, get hands back a copy, and purge drops entries idle for the
 * limit. Every method that needs the time reads the clock before taking the lock, so a slow test
 * clock never holds the lock.
 */
#include "nat.h"

#include <utility>

NatTable::NatTable(std::function<NatClock::time_point()> now) : now_(std::move(now)) {}

NatTable::NatTable(std::chrono::seconds idle_limit, std::function<NatClock::time_point()> now)
    : idle_limit_(idle_limit), now_(std::move(now)) {}

void NatTable::insert(std::uint16_t port, NatEntry entry) {
  entry.last_seen = now_();
  std::unique_lock lock(mu_);
  // Swap out the old entry so its strings are freed after the lock is released.
  NatEntry old = std::exchange(map_[port], std::move(entry));
  lock.unlock();
}

std::optional<NatEntry> NatTable::get(std::uint16_t port) const {
  std::lock_guard lock(mu_);
  const auto it = map_.find(port);
  if (it == map_.end()) return std::nullopt;
  // A copy is returned, so the caller keeps nothing that another thread's insert or purge could
  // change or free.
  return it->second;
}

void NatTable::touch(std::uint16_t port) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  const auto it = map_.find(port);
  if (it != map_.end()) it->second.last_seen = now;
}

std::size_t NatTable::len() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

void NatTable::purge() {
  const auto now = now_();
  std::lock_guard lock(mu_);
  std::erase_if(map_, [&](const auto& kv) {
    const auto seen = kv.second.last_seen;
    // The seen <= now check keeps an entry stamped by an insert that read the clock after purge
    // did. The cast truncates: with a 600 s limit, an entry idle 599.9 s counts as 599 and stays.
    return seen <= now && std::chrono::duration_cast<std::chrono::seconds>(now - seen) >= idle_limit_;
  });
}
