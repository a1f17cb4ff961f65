#pragma once
// The system check's DNS probe, shared with the UDP capture thread: the check
// arms it with a name and asks the system resolver for that name; the capture
// thread tells every outgoing DNS query's name to `observe` while it is
// armed, so the check learns whether queries pass the interception.

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

class DnsProbe {
 public:
  // Stores the name in ASCII lower case, clears `seen`, sets `armed`.
  void arm(std::string_view name);
  // Sets `seen` when the name is the expected one, ignoring ASCII case.
  void observe(std::string_view name);
  void disarm() { armed_.store(false); }

  bool armed() const { return armed_.load(); }
  bool seen() const { return seen_.load(); }

  // Set by the entry when the program runs without interception.
  std::atomic<bool> no_engine{false};

 private:
  std::mutex mutex_;
  std::string expected_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> seen_{false};
};
