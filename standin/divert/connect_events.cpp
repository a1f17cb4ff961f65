/*
 * Loads the kernel connect programs and hands their events to the caller. start opens the cgroup
 * v2 root, either from mountinfo or through a short private mount, then loads the skeleton and
 * attaches the sock_ops program and both UDP programs to that folder. It then builds a ring buffer
 * whose callback writes into the Drain held in Parts. Each drain call points that Drain at the
 * caller's deque and namespace, then consumes the waiting records. on_event keeps only the records
 * of that namespace. Parts owns every kernel object, and its destructor frees them in reverse
 * order of creation.
 */
#include "connect_events.h"

#include <bpf/libbpf.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "connect_events.skel.h"

#ifndef SO_NETNS_COOKIE
// A fallback for headers that lack the option; on a kernel without it, getsockopt fails and the
// cookie stays 0.
#define SO_NETNS_COOKIE 71
#endif

namespace standin {

namespace {

// The target of on_event, set again by each drain call; out is valid only while that call runs.
struct Drain {
  std::uint64_t netns;
  std::deque<connect_event>* out;
};

int on_event(void* context, void* data, std::size_t size) {
  auto* drain = static_cast<Drain*>(context);
  // A record shorter than the struct is skipped; returning 0 lets consumption go on past it.
  if (size < sizeof(connect_event)) return 0;
  const auto* event = static_cast<const connect_event*>(data);
  if (event->netns == drain->netns) drain->out->push_back(*event);
  return 0;
}

// libbpf prints its own diagnostics to stderr by default; the reason a load
// failed is told once by the caller instead.
int quiet(enum libbpf_print_level, const char*, va_list) { return 0; }

// Where nothing shows the cgroup v2 hierarchy (a fresh /sys, as under "ip
// netns exec"), it is mounted for a moment at a private folder: the open
// folder keeps the root reachable after the mount is gone again.
int private_cgroup2_root() {
  char dir[] = "/tmp/quillmesh-cgroup2-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so dir then names the created folder.
  if (!::mkdtemp(dir)) return -1;
  int fd = -1;
  if (::mount("cgroup2", dir, "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) {
    fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::umount2(dir, MNT_DETACH);
  }
  ::rmdir(dir);
  // -1 when the mount failed; the empty folder is removed either way.
  return fd;
}

}  // namespace

struct ConnectEvents::Parts {
  connect_events* skeleton = nullptr;
  bpf_link* link = nullptr;
  bpf_link* sendmsg_link = nullptr;
  bpf_link* connect_link = nullptr;
  ring_buffer* ring = nullptr;
  int cgroup_fd = -1;
  // The ring callback holds &drain, so Parts stays on the heap for its whole life.
  Drain drain{0, nullptr};

  ~Parts() {
    if (ring) ring_buffer__free(ring);
    if (connect_link) bpf_link__destroy(connect_link);
    if (sendmsg_link) bpf_link__destroy(sendmsg_link);
    if (link) bpf_link__destroy(link);
    if (skeleton) connect_events__destroy(skeleton);
    if (cgroup_fd >= 0) ::close(cgroup_fd);
  }
};

// The first cgroup2 mount whose root is "/" wins. For "30 25 0:26 / /sys/fs/cgroup rw - cgroup2
// cgroup2 rw" this returns "/sys/fs/cgroup"; a mount of a sub-cgroup (root "/x") is skipped.
std::string cgroup2_mount(const std::string& mountinfo) {
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    // "<id> <parent> <dev> <root> <mount point> <options> [optional...] - <type> ..."
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type;
    tail >> type;
    if (type != "cgroup2") continue;
    std::istringstream head(line.substr(0, dash));
    std::string id, parent, dev, root, point;
    if (head >> id >> parent >> dev >> root >> point && root == "/") return point;
  }
  return {};
}

std::uint64_t current_netns_cookie() {
  // A throwaway socket gives the caller's namespace cookie; any failure gives 0.
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  std::uint64_t cookie = 0;
  socklen_t len = sizeof cookie;
  if (::getsockopt(s, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len) != 0) cookie = 0;
  ::close(s);
  return cookie;
}

std::unique_ptr<ConnectEvents> ConnectEvents::start(std::string& why) {
  if (const char* off = std::getenv("QUILLMESH_DIVERT_NO_BPF"); off && *off) {
    why = "BPF switched off";
    return nullptr;
  }
  std::ifstream in("/proc/self/mountinfo");
  const std::string mountinfo((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string cgroup = cgroup2_mount(mountinfo);
  libbpf_set_print(quiet);
  auto parts = std::make_unique<Parts>();
  // With no cgroup2 line in mountinfo, a private mount supplies the root instead.
  parts->cgroup_fd = cgroup.empty() ? private_cgroup2_root() : ::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cgroup.empty()) cgroup = "cgroup v2 root";
  if (parts->cgroup_fd < 0) {
    why = "cannot open " + cgroup;
    return nullptr;
  }
  // On each early return, ~Parts releases whatever was created so far.
  parts->skeleton = connect_events__open_and_load();
  if (!parts->skeleton) {
    why = "BPF program does not load";
    return nullptr;
  }
  parts->link = bpf_program__attach_cgroup(parts->skeleton->progs.on_sock_ops, parts->cgroup_fd);
  if (!parts->link) {
    why = "BPF program does not attach to " + cgroup;
    return nullptr;
  }
  // UDP senders: without them the socket layer reports TCP alone.
  parts->sendmsg_link = bpf_program__attach_cgroup(parts->skeleton->progs.on_sendmsg4, parts->cgroup_fd);
  parts->connect_link = bpf_program__attach_cgroup(parts->skeleton->progs.on_connect4, parts->cgroup_fd);
  // Both UDP programs are required; TCP reporting alone is treated as failure.
  if (!parts->sendmsg_link || !parts->connect_link) {
    why = "BPF UDP programs do not attach to " + cgroup;
    return nullptr;
  }
  parts->ring = ring_buffer__new(bpf_map__fd(parts->skeleton->maps.events), on_event, &parts->drain, nullptr);
  if (!parts->ring) {
    why = "no ring buffer";
    return nullptr;
  }
  std::unique_ptr<ConnectEvents> events(new ConnectEvents);
  events->parts_ = std::move(parts);
  return events;
}

ConnectEvents::~ConnectEvents() = default;

int ConnectEvents::fd() const { return ring_buffer__epoll_fd(parts_->ring); }

bool ConnectEvents::drain(std::uint64_t netns, std::deque<connect_event>& out) {
  // The callback runs inside ring_buffer__consume, so the target must be set first; consume
  // returns a negative value on error.
  parts_->drain = Drain{netns, &out};
  return ring_buffer__consume(parts_->ring) >= 0;
}

}  // namespace standin
