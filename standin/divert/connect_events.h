#pragma once
// The kernel side of the socket layer: a sock_ops program on the cgroup v2
// root that reports every TCP connect of the machine through a ring buffer,
// and sendmsg4/connect4 programs beside it that report UDP senders.
// It is attached through a BPF link, so it goes away with the process, even
// one that crashes.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "connect_event.h"

namespace standin {

class ConnectEvents {
 public:
  // Loads and attaches the program; nothing when BPF is switched off
  // (QUILLMESH_DIVERT_NO_BPF set), or cannot be loaded here (no cgroup v2,
  // no rights, an old kernel). `why` then says what failed.
  static std::unique_ptr<ConnectEvents> start(std::string& why);
  ~ConnectEvents();
  ConnectEvents(const ConnectEvents&) = delete;
  ConnectEvents& operator=(const ConnectEvents&) = delete;

  // Readable when events wait.
  int fd() const;

  // Moves the waiting events of network namespace `netns` to `out`; those of
  // other namespaces are dropped. False when the ring buffer failed.
  bool drain(std::uint64_t netns, std::deque<connect_event>& out);

 private:
  ConnectEvents() = default;
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// The cgroup v2 mount point in a /proc/self/mountinfo text, or "".
std::string cgroup2_mount(const std::string& mountinfo);

// The namespace cookie of the calling thread's network namespace, or 0.
std::uint64_t current_netns_cookie();

}  // namespace standin
