#pragma once
// Which program a process id belongs to, cached for 120 seconds so that a busy
// program costs one system query per two minutes, not one per connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

using ProcClock = std::chrono::steady_clock;

struct ProcessInfo {
  std::string path;  // full path of the executable, as the system reports it
  std::string name;  // its last component, ASCII lower case
};

namespace proc {

// The text after the last '\' or '/' (the whole path without either), with
// A-Z turned to lower case.
std::string file_name_of(std::string_view path);

}  // namespace proc

class ProcessCache {
 public:
  static constexpr std::chrono::seconds kLifetime{120};

  // Asks the system for the image path of a process id (UTF-8), or nothing.
  using PathLookup = std::function<std::optional<std::string>(std::uint32_t)>;

  // Defaults to the system's lookup and the monotonic clock; tests pass their own.
  explicit ProcessCache(PathLookup lookup = {}, std::function<ProcClock::time_point()> now = &ProcClock::now);
  ProcessCache(const ProcessCache&) = delete;
  ProcessCache& operator=(const ProcessCache&) = delete;

  // Path and lower-case file name of the process; nothing for id 0, for a
  // process the system will not describe, or for a path that is not UTF-8.
  // Failures are not remembered: the next call asks again.
  std::optional<ProcessInfo> process_of(std::uint32_t pid);

  // Removes entries aged 120 s or more.
  void purge();

  std::size_t size() const;

 private:
  struct Entry {
    ProcessInfo info;
    ProcClock::time_point stamp;
  };
  PathLookup lookup_;
  std::function<ProcClock::time_point()> now_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint32_t, Entry> map_;
};
