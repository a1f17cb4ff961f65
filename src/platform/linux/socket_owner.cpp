#include "platform/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
constexpr auto kRebuildGap = std::chrono::milliseconds(100);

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
      std::vector<std::pair<std::uint64_t, std::uint32_t>> found;
      linux_fds::collect_socket_owners(found);
      {
        std::lock_guard lock(mu_);
        owners_ = std::unordered_map<std::uint64_t, std::uint32_t>(found.begin(), found.end());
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

// A netlink socket of the calling thread's network namespace, opened on first use.
class DiagSocket {
 public:
  ~DiagSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() {
    if (fd_ < 0) fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    return fd_;
  }

 private:
  int fd_ = -1;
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
  auto inode = socket_inode(fd, AF_INET, connection);
  if (!inode) inode = socket_inode(fd, AF_INET6, connection);
  if (!inode) return {SocketOwner::Answer::Unknown, 0};
  const auto pid = InodeIndex::instance().owner_of(*inode);
  if (!pid) return {SocketOwner::Answer::Unknown, 0};
  return {SocketOwner::Answer::Found, *pid};
}

}  // namespace platform
