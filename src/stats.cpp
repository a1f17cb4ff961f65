/*
 * Implements the connection journal as a ring of at most 2000 records under one mutex, with
 * outcome counts and byte totals in atomics outside it. push numbers each record and overwrites
 * the oldest once full. newest and since copy records out under the lock. JournalReader feeds the
 * last sequence number it returned back into since.
 */
#include "stats.h"

#include <algorithm>
#include <utility>

const char* to_string(Outcome outcome) {
  switch (outcome) {
    case Outcome::Proxy:
      return "Proxy";
    case Outcome::Direct:
      return "Direct";
    case Outcome::Blocked:
      return "Blocked";
    case Outcome::Failed:
      return "Failed";
  }
  // Reached only for a value outside the four enumerators, such as an integer cast to Outcome.
  return "Failed";
}

Journal::Journal() { ring_.reserve(kCapacity); }

const JournalRecord& Journal::at(std::size_t i) const {
  // Callers pass i < size, so the ring is not empty here. Until the ring is full oldest_ is 0 and
  // this is plain indexing; after that, i = 0 is the slot to be overwritten next.
  return ring_[(oldest_ + i) % ring_.size()];
}

std::uint64_t Journal::push(JournalRecord record) {
  const auto slot = static_cast<std::size_t>(record.outcome);
  // Totals change before the lock is taken, so a reader may see them include a record not yet in
  // the ring.
  if (slot < kOutcomeCount) counts_[slot].fetch_add(1, std::memory_order_relaxed);
  bytes_sent_.fetch_add(record.bytes_sent, std::memory_order_relaxed);
  bytes_received_.fetch_add(record.bytes_received, std::memory_order_relaxed);

  std::lock_guard lock(mutex_);
  // Numbered under the lock so that the ring always holds consecutive numbers.
  record.seq = ++last_seq_;
  if (ring_.size() < kCapacity) {
    ring_.push_back(std::move(record));
  } else {
    // Example: with a full ring and oldest_ 1999, the record replaces slot 1999 and oldest_ wraps
    // to 0.
    ring_[oldest_] = std::move(record);
    oldest_ = (oldest_ + 1) % kCapacity;
  }
  return last_seq_;
}

std::vector<JournalRecord> Journal::newest(std::size_t n) const {
  std::lock_guard lock(mutex_);
  const std::size_t take = std::min(n, ring_.size());
  std::vector<JournalRecord> out;
  out.reserve(take);
  // k = 0 reads position size - 1, the newest record.
  for (std::size_t k = 0; k < take; ++k) out.push_back(at(ring_.size() - 1 - k));
  return out;
}

std::vector<JournalRecord> Journal::since(std::uint64_t after, std::size_t max) const {
  std::lock_guard lock(mutex_);
  // The ring holds seq last_seq_ - size + 1 .. last_seq_, newest last.
  const std::uint64_t fresh = last_seq_ > after ? last_seq_ - after : 0;
  const std::size_t take = static_cast<std::size_t>(
      std::min<std::uint64_t>({fresh, static_cast<std::uint64_t>(ring_.size()), max}));
  std::vector<JournalRecord> out;
  out.reserve(take);
  for (std::size_t i = ring_.size() - take; i < ring_.size(); ++i) out.push_back(at(i));
  return out;
}

void Journal::clear() {
  std::lock_guard lock(mutex_);
  ring_.clear();  // keeps the reserved room
  // The emptied ring refills by push_back from index 0, so oldest_ must start there again.
  oldest_ = 0;
}

std::size_t Journal::size() const {
  std::lock_guard lock(mutex_);
  return ring_.size();
}

std::uint64_t Journal::last_seq() const {
  std::lock_guard lock(mutex_);
  return last_seq_;
}

std::uint64_t Journal::count(Outcome outcome) const {
  const auto slot = static_cast<std::size_t>(outcome);
  return slot < kOutcomeCount ? counts_[slot].load(std::memory_order_relaxed) : 0;
}

std::uint64_t Journal::bytes_sent() const { return bytes_sent_.load(std::memory_order_relaxed); }

std::uint64_t Journal::bytes_received() const {
  return bytes_received_.load(std::memory_order_relaxed);
}

std::vector<JournalRecord> JournalReader::next(const Journal& journal) {
  auto records = journal.since(seen_, window_);
  // When nothing is new, seen_ stays put and the next call starts from the same point.
  if (!records.empty()) seen_ = records.back().seq;
  return records;
}
