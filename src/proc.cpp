/*
 * Caches the executable path and lower-case file name per process id, calling the lookup only when
 * no fresh entry is stored. A mutex guards the map, but the lookup runs outside it. Entries count
 * as fresh for 120 s after they are stored, and purge erases the stale ones.
 */
#include "proc.h"

#include "platform/process_info.h"
#include "text.h"

namespace {

// Stored at 10 s, an entry still holds at 129 s and expires at 130 s.
bool expired(ProcClock::time_point stamp, ProcClock::time_point now) {
  return stamp <= now && now - stamp >= ProcessCache::kLifetime;  // a stamp after now still holds
}

}  // namespace

namespace proc {

std::string file_name_of(std::string_view path) {
  const auto slash = path.find_last_of("\\/");
  return text::ascii_lower(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace proc

// An empty lookup falls back to platform::process_image_path.
ProcessCache::ProcessCache(PathLookup lookup, std::function<ProcClock::time_point()> now)
    : lookup_(lookup ? std::move(lookup) : PathLookup(&platform::process_image_path)), now_(std::move(now)) {}

std::optional<ProcessInfo> ProcessCache::process_of(std::uint32_t pid) {
  {
    const auto now = now_();
    std::lock_guard lock(mu_);
    if (auto it = map_.find(pid); it != map_.end() && !expired(it->second.stamp, now)) return it->second.info;
  }
  // Id 0 is never stored, so it only ever reaches this return.
  if (pid == 0) return std::nullopt;

  // The system is asked without the lock: two threads may ask at once, and
  // the later store wins.
  auto path = lookup_(pid);
  // Returning before the store is what makes a failure be asked about again on the next call.
  if (!path || path->empty() || !text::is_valid_utf8(*path)) return std::nullopt;
  ProcessInfo info{*path, proc::file_name_of(*path)};

  const auto now = now_();
  std::lock_guard lock(mu_);
  map_.insert_or_assign(pid, Entry{info, now});
  return info;
}

void ProcessCache::purge() {
  const auto now = now_();
  std::lock_guard lock(mu_);
  std::erase_if(map_, [&](const auto& kv) { return expired(kv.second.stamp, now); });
}

std::size_t ProcessCache::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}
