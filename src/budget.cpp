/*
 * Splits the process's descriptor limit into a reserve and a ceiling on held connections, then
 * admits connections against that ceiling. Gate::enter raises the held count with a
 * compare-and-swap loop and hands back a Place; destroying or move-assigning over that Place calls
 * Gate::leave, which lowers the count again. The first refusal at a full gate starts an episode,
 * and leave ends it once the count falls to the low-water mark. A separate process-wide counter
 * records descriptor shortages met anywhere.
 */
#include "budget.h"

#include <algorithm>

#include <asio/error.hpp>

namespace budget {

namespace {

std::atomic<std::uint64_t> shortages_seen{0};

// Below this many held connections a full gate has room to spare again.
std::uint64_t low_water(std::uint64_t ceiling) { return ceiling - std::max<std::uint64_t>(1, ceiling / 10); }

}  // namespace

Plan plan(std::uint64_t limit, std::uint64_t threads) {
  Plan p;
  p.limit = limit;
  // Each kept pipe has two ends, and each end is a descriptor.
  const std::uint64_t pipes = threads * kPipesKeptPerThread * 2;
  // A small limit still leaves half of it to connections.
  p.reserve = std::min(kFixedReserve + pipes + limit / kSetupShareDivisor, limit / 2);
  // With limit 1024 and 4 threads: pipes 64, reserve min(128 + 64 + 64, 512) = 256, ceiling (1024
  // - 256) / 2 = 384.
  p.ceiling = (limit - p.reserve) / kDescriptorsPerConnection;
  return p;
}

Place& Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    give_back();
    gate_ = other.gate_;
    other.gate_ = nullptr;
  }
  return *this;
}

void Place::give_back() {
  if (gate_ != nullptr) gate_->leave();
  gate_ = nullptr;
}

Gate::Admission Gate::enter() {
  std::uint64_t held = held_.load();
  do {
    if (held >= ceiling_.load()) {
      count_refused();
      // Only the refusal that flips refusing_ from false to true reports an episode start.
      return {Place(), !refusing_.exchange(true)};
    }
  } while (!held_.compare_exchange_weak(held, held + 1));
  return {Place(this), false};
}

void Gate::leave() {
  const std::uint64_t held = held_.fetch_sub(1) - 1;
  const std::uint64_t ceiling = ceiling_.load();
  // A zero ceiling is skipped because low_water(0) would wrap around. For ceiling 384 the flag
  // clears at 346 held.
  if (ceiling != 0 && held <= low_water(ceiling)) refusing_.store(false);
}

bool is_shortage(const std::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system ||
         ec == std::errc::no_buffer_space;
}

void note_shortage() { shortages_seen.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t shortages() { return shortages_seen.load(std::memory_order_relaxed); }

const std::error_code& noting_shortage(const std::error_code& ec) {
  if (is_shortage(ec)) note_shortage();
  return ec;
}

}  // namespace budget
