/*
 * Keeps three tables under separate mutexes: SYN attempts per connection, candidate destinations,
 * and dismissed keys. SYNs go to note_syn and ACK ports to note_answer. When note_syn reports a
 * third SYN, record_candidate creates or counts the destination unless its key was dismissed. take
 * and dismiss remove candidates, and dismiss also hides the key. purge ages out attempts and
 * candidates, and no method holds two of the locks at once.
 */
#include "suggest.h"

#include <algorithm>

#include "ipv4.h"

namespace {

// A host that is present but empty is still used as the key; only an absent host falls back to the
// dotted address.
std::string key_of(std::uint32_t address, const std::optional<std::string>& host) {
  return host ? *host : ipv4::dotted_network(address);
}

bool aged(SuggestClock::time_point stamp, SuggestClock::time_point now, std::chrono::seconds limit) {
  // A stamp later than now never counts as aged, so the entry is kept rather than dropped.
  return stamp <= now && now - stamp >= limit;
}

}  // namespace

std::size_t SuggestionTracker::AttemptKeyHash::operator()(const AttemptKey& k) const {
  // The three fields fill disjoint bit ranges (address 32–63, client port 16–31, port 0–15), so
  // distinct keys give distinct values before hashing.
  const std::uint64_t v = (std::uint64_t{k.address} << 32) ^ (std::uint64_t{k.client_port} << 16) ^ k.port;
  return std::hash<std::uint64_t>{}(v);
}

std::uint64_t SuggestionTracker::destination_key(std::uint32_t address, std::uint16_t port) {
  // Address in bits 16–47 and port in 0–15: address 0x0A000001 with port 443 gives 0x0A00000101BB.
  return (std::uint64_t{address} << 16) | port;
}

SuggestionTracker::SuggestionTracker(std::function<SuggestClock::time_point()> now) : now_(std::move(now)) {}

bool SuggestionTracker::note_syn(std::uint16_t client_port, std::uint32_t address, std::uint16_t port) {
  const auto now = now_();
  std::lock_guard lock(attempts_mu_);
  // try_emplace inserts only for a new key; an existing attempt keeps its count and stamp.
  auto [it, fresh] = attempts_.try_emplace(AttemptKey{client_port, address, port}, Attempt{0, now});
  if (fresh) attempt_count_.store(attempts_.size(), std::memory_order_relaxed);
  Attempt& a = it->second;
  // A window older than 30 s starts over, while exactly 30 s still counts; purge drops it at
  // exactly 30 s.
  if (a.stamp <= now && now - a.stamp > kAttemptWindow) a = Attempt{0, now};
  // The post-increment compares the count before this SYN: the first three SYNs see 0, 1 and 2, so
  // only the third returns true and a fourth, seeing 3, returns false.
  return a.count++ == 2;
}

void SuggestionTracker::note_answer(std::uint16_t client_port) {
  // The relaxed load lets the usual ACK path skip the mutex when no attempts are held.
  if (attempt_count_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(attempts_mu_);
  // The key also holds the destination, so the whole map is walked to find every attempt from this
  // client port.
  std::erase_if(attempts_, [&](const auto& kv) { return kv.first.client_port == client_port; });
  attempt_count_.store(attempts_.size(), std::memory_order_relaxed);
}

void SuggestionTracker::record_candidate(std::uint32_t address, std::uint16_t port, std::optional<std::string> host,
                                         const std::string& process) {
  {
    const auto key = key_of(address, host);
    std::lock_guard lock(hidden_mu_);
    // A dismissed key ends the call before the clock is read or the candidates lock is taken.
    if (std::find(hidden_.begin(), hidden_.end(), key) != hidden_.end()) return;
  }
  const auto now = now_();
  std::lock_guard lock(candidates_mu_);
  auto [it, fresh] = candidates_.try_emplace(destination_key(address, port));
  Candidate& c = it->second;
  if (fresh) {
    c.address = address;
    c.port = port;
  }
  // The first known host stays, and later names do not replace it, while the process follows the
  // latest non-empty name.
  if (!c.host && host) c.host = std::move(host);
  if (!process.empty()) c.process = process;
  ++c.attempts;
  c.last_seen = now;
}

std::vector<Candidate> SuggestionTracker::candidates() const {
  std::vector<Candidate> out;
  {
    std::lock_guard lock(candidates_mu_);
    out.reserve(candidates_.size());
    for (const auto& kv : candidates_) out.push_back(kv.second);
  }
  // Sorting works on the copy after the lock is released.
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.last_seen > b.last_seen; });
  return out;
}

std::size_t SuggestionTracker::candidate_count() const {
  std::lock_guard lock(candidates_mu_);
  return candidates_.size();
}

std::optional<Candidate> SuggestionTracker::take(std::uint32_t address, std::uint16_t port) {
  std::lock_guard lock(candidates_mu_);
  const auto it = candidates_.find(destination_key(address, port));
  if (it == candidates_.end()) return std::nullopt;
  Candidate c = std::move(it->second);
  candidates_.erase(it);
  return c;
}

void SuggestionTracker::dismiss(std::uint32_t address, std::uint16_t port) {
  std::string key;
  {
    std::lock_guard lock(candidates_mu_);
    const auto it = candidates_.find(destination_key(address, port));
    if (it == candidates_.end()) return;
    // The hidden key comes from the stored candidate, so it uses the host remembered there.
    key = key_of(it->second.address, it->second.host);
    candidates_.erase(it);
  }
  // The candidates lock is released first: no operation holds two locks.
  std::lock_guard lock(hidden_mu_);
  hidden_.push_back(std::move(key));
}

void SuggestionTracker::purge() {
  const auto now = now_();
  {
    std::lock_guard lock(attempts_mu_);
    std::erase_if(attempts_, [&](const auto& kv) { return aged(kv.second.stamp, now, kAttemptWindow); });
    attempt_count_.store(attempts_.size(), std::memory_order_relaxed);
  }
  std::lock_guard lock(candidates_mu_);
  // A candidate stays for 3600 s after it was last recorded, however often it was seen before.
  std::erase_if(candidates_, [&](const auto& kv) { return aged(kv.second.last_seen, now, kCandidateLifetime); });
}
