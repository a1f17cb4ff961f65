#include "platform/socket_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/linux/socket_inodes.h"

namespace platform {

namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr auto kRebuildGap = std::chrono::milliseconds(100);

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

long bpf_call(int command, bpf_attr& attr) { return ::syscall(SYS_bpf, command, &attr, sizeof attr); }

// As the stand-in's kernel program keys its map (standin/divert/connect_event.h).
struct ConnOwnerKey {
  std::uint64_t netns;
  std::uint32_t local_addr;
  std::uint32_t remote_addr;
  std::uint16_t local_port;
  std::uint16_t remote_port;
  std::uint32_t pad;
};
static_assert(sizeof(ConnOwnerKey) == 24);

constexpr std::string_view kOwnerMapName = "qm_conn_owner";

struct OwnedFd {
  int fd;
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() { ::close(fd); }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
};

// The stand-in's map of connect owners, once found: the newest map of that
// name among this process's descriptors (an older one stays open here only
// through our own copy of it).
class OwnerMap {
 public:
  static OwnerMap& instance() {
    static OwnerMap* map = new OwnerMap;
    return *map;
  }

  // Walks /proc/self/fd: never on the packet path.
  void refresh() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    int best_fd = -1;
    std::uint32_t best_id = 0;
    while (const dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
      bpf_map_info info{};
      bpf_attr attr{};
      attr.info.bpf_fd = static_cast<std::uint32_t>(fd);
      attr.info.info_len = sizeof info;
      attr.info.info = reinterpret_cast<std::uintptr_t>(&info);
      if (bpf_call(BPF_OBJ_GET_INFO_BY_FD, attr) != 0) continue;  // not a BPF object
      if (std::string_view(info.name) != kOwnerMapName || info.key_size != sizeof(ConnOwnerKey)) continue;
      if (best_fd < 0 || info.id > best_id) {
        best_fd = static_cast<int>(fd);
        best_id = info.id;
      }
    }
    std::shared_ptr<OwnedFd> found;
    if (best_fd >= 0) {
      const int copy = ::fcntl(best_fd, F_DUPFD_CLOEXEC, 0);
      if (copy >= 0) found = std::make_shared<OwnedFd>(copy);
    }
    ::closedir(dir);
    std::lock_guard lock(mu_);
    if (found && best_id != id_) {
      map_ = std::move(found);
      id_ = best_id;
    }
  }

  // `protocol` 0 for a TCP connect; a UDP sender's key carries 17 there and
  // no local address.
  std::optional<std::uint32_t> owner_of(const SocketAddresses& c, std::uint64_t netns, std::uint32_t protocol = 0) {
    std::shared_ptr<OwnedFd> map;
    {
      std::lock_guard lock(mu_);
      map = map_;
    }
    if (!map) return std::nullopt;
    ConnOwnerKey key{netns, c.local_addr, c.remote_addr, c.local_port, c.remote_port, protocol};
    std::uint32_t pid = 0;
    bpf_attr attr{};
    attr.map_fd = static_cast<std::uint32_t>(map->fd);
    attr.key = reinterpret_cast<std::uintptr_t>(&key);
    attr.value = reinterpret_cast<std::uintptr_t>(&pid);
    if (bpf_call(BPF_MAP_LOOKUP_ELEM, attr) != 0 || pid == 0) return std::nullopt;
    return pid;
  }

 private:
  std::mutex mu_;  // only to copy or swap the pointer
  std::shared_ptr<OwnedFd> map_;
  std::uint32_t id_ = 0;
};

// Socket inode -> process, rebuilt by its own thread when a lookup misses.
class InodeIndex {
 public:
  static InodeIndex& instance() {
    static InodeIndex* index = new InodeIndex;  // lives as long as the process, with its thread
    return *index;
  }

  // The process of an inode; a miss asks for a rebuild and answers nothing.
  std::optional<std::uint32_t> owner_of(std::uint64_t inode) {
    std::lock_guard lock(mu_);
    if (auto it = owners_.find(inode); it != owners_.end()) return it->second;
    if (!wanted_) {
      wanted_ = true;
      cv_.notify_one();
    }
    return std::nullopt;
  }

 private:
  InodeIndex() { std::thread([this] { run(); }).detach(); }

  void run() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return wanted_; });
      }
      OwnerMap::instance().refresh();
      std::vector<std::pair<std::uint64_t, std::uint32_t>> found;
      const bool complete = linux_fds::collect_socket_owners(found);
      {
        std::lock_guard lock(mu_);
        if (complete) {
          owners_ = std::unordered_map<std::uint64_t, std::uint32_t>(found.begin(), found.end());
        } else {
          // A walk cut short by a full descriptor table adds what it saw and
          // forgets nothing.
          for (const auto& [inode, pid] : found) owners_[inode] = pid;
        }
        wanted_ = false;
      }
      // A storm of misses costs one walk per gap, not one each.
      std::this_thread::sleep_for(kRebuildGap);
    }
  }

  std::mutex mu_;  // never held across the walk
  std::condition_variable cv_;
  bool wanted_ = true;  // the first lookup finds an index being built
  std::unordered_map<std::uint64_t, std::uint32_t> owners_;
};

// A netlink socket of the calling thread's network namespace, opened on
// first use, with that namespace's cookie.
class DiagSocket {
 public:
  ~DiagSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() {
    if (fd_ < 0) {
      fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
      socklen_t len = sizeof netns_;
      if (fd_ >= 0 && ::getsockopt(fd_, SOL_SOCKET, SO_NETNS_COOKIE, &netns_, &len) != 0) netns_ = 0;
    }
    return fd_;
  }
  std::uint64_t netns() const { return netns_; }

 private:
  int fd_ = -1;
  std::uint64_t netns_ = 0;
};

// The inode of the TCP socket with exactly these addresses, asked as `family`
// (an IPv4 connection of a dual-stack socket is listed under AF_INET6 with
// IPv4-mapped addresses).
std::optional<std::uint64_t> socket_inode(int fd, int family, const SocketAddresses& c) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  thread_local std::uint32_t sequence = 0;
  message.header.nlmsg_seq = ++sequence;
  auto& r = message.request;
  r.sdiag_family = static_cast<std::uint8_t>(family);
  r.sdiag_protocol = kTcp;
  r.idiag_states = ~0u;
  r.id.idiag_sport = htons(c.local_port);
  r.id.idiag_dport = htons(c.remote_port);
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (family == AF_INET) {
    r.id.idiag_src[0] = c.local_addr;
    r.id.idiag_dst[0] = c.remote_addr;
  } else {
    r.id.idiag_src[2] = r.id.idiag_dst[2] = htonl(0xFFFF);
    r.id.idiag_src[3] = c.local_addr;
    r.id.idiag_dst[3] = c.remote_addr;
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;
  // The kernel answers an exact request before sendto returns; an answer
  // to an earlier request is passed over.
  alignas(nlmsghdr) char reply[1024];
  const nlmsghdr* header = nullptr;
  ssize_t n = 0;
  do {
    n = ::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
    header = reinterpret_cast<const nlmsghdr*>(reply);
  } while (header->nlmsg_seq != message.header.nlmsg_seq);
  if (!NLMSG_OK(header, static_cast<unsigned>(n)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;  // NLMSG_ERROR: no such socket
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  if (found->idiag_inode == 0) return std::nullopt;
  return found->idiag_inode;
}

}  // namespace

SocketOwner socket_owner(const SocketAddresses& connection) {
  thread_local DiagSocket diag;
  const int fd = diag.fd();
  if (fd < 0) return {SocketOwner::Answer::Unknown, 0};
  if (const auto pid = OwnerMap::instance().owner_of(connection, diag.netns()))
    return {SocketOwner::Answer::Found, *pid};
  auto inode = socket_inode(fd, AF_INET, connection);
  if (!inode) inode = socket_inode(fd, AF_INET6, connection);
  if (!inode) return {SocketOwner::Answer::Unknown, 0};
  const auto pid = InodeIndex::instance().owner_of(*inode);
  if (!pid) return {SocketOwner::Answer::Unknown, 0};
  return {SocketOwner::Answer::Found, *pid};
}

SocketOwner udp_socket_owner(const SocketAddresses& flow) {
  thread_local DiagSocket diag;
  if (diag.fd() < 0) return {SocketOwner::Answer::Unknown, 0};
  SocketAddresses key = flow;
  key.local_addr = 0;
  if (const auto pid = OwnerMap::instance().owner_of(key, diag.netns(), kUdp)) return {SocketOwner::Answer::Found, *pid};
  // A socket that connect()ed before it had a port is known by destination alone.
  key.local_port = 0;
  if (const auto pid = OwnerMap::instance().owner_of(key, diag.netns(), kUdp)) return {SocketOwner::Answer::Found, *pid};
  return {SocketOwner::Answer::Unknown, 0};
}

void prepare_socket_owner() { OwnerMap::instance().refresh(); }

}  // namespace platform
