// Linux stand-in for the WinDivert library: the seven functions the binding
// resolves, with the same signatures, results and Windows error codes (left in
// errno, see windivert.h), over NFQUEUE.
//
// - Only the filter texts the engine opens are understood; any other
//   text, or a layer or flags that do not go with it, is refused with 87.
// - Packet filters become tagged iptables / ip6tables rules in the mangle
//   table that send the matching packets to a queue of their own
//   (--queue-bypass: traffic flows when nobody listens). Rules are removed on
//   close; rules of a queue nobody holds any more are removed at the next open.
// - recv hands out one packet and keeps it pending; send accepts the pending
//   packet with the bytes given (the kernel routes a changed packet again, so
//   a packet rewritten towards a local address is delivered locally); a recv
//   while a packet is still pending drops that packet.
// - send checks the address record as the driver does: no record, or an
//   inbound one without its interface index, is refused with 87; a packet
//   sent as inbound is delivered to this machine only (one addressed
//   elsewhere is dropped: the driver's inbound injection never forwards).
// - On the handle of every outgoing UDP datagram, one sent on unchanged
//   (other than DNS and QUIC) marks its flow's conntrack entry, and the rest
//   of the flow passes the queue by: a direct flow costs one datagram.
// - The checksum helper recomputes every checksum its flags do not exclude
//   and sets the valid bits, whatever they said before.
// - The socket layer delivers a connect event for every TCP connect made in
//   the handle's network namespace, and for a UDP socket's first send to a
//   destination (protocol 17), with the process id, from BPF programs on the
//   cgroup v2 root (connect_events.h). Where that cannot
//   load, it delivers none and its recv waits for shutdown; the reason is
//   written once to standard error.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "checksum.h"
#include "connect_events.h"
#include "platform/socket_tuning.h"
#include "iptables_rules.h"
#include "windivert.h"

#define DIVERT_EXPORT extern "C" __attribute__((visibility("default")))

DIVERT_EXPORT void* WinDivertOpen(const char* filter, int layer, std::int16_t priority, std::uint64_t flags);
DIVERT_EXPORT int WinDivertRecv(void* handle, void* packet, std::uint32_t packet_len, std::uint32_t* recv_len,
                                DivertAddress* addr);
DIVERT_EXPORT int WinDivertSend(void* handle, const void* packet, std::uint32_t packet_len,
                                std::uint32_t* send_len, const DivertAddress* addr);
DIVERT_EXPORT int WinDivertShutdown(void* handle, int how);
DIVERT_EXPORT int WinDivertClose(void* handle);
DIVERT_EXPORT int WinDivertHelperCalcChecksums(void* packet, std::uint32_t packet_len, DivertAddress* addr,
                                               std::uint64_t flags);
DIVERT_EXPORT int WinDivertSetParam(void* handle, int param, std::uint64_t value);

static_assert(std::is_same_v<decltype(&WinDivertOpen), windivert::OpenFn>);
static_assert(std::is_same_v<decltype(&WinDivertRecv), windivert::RecvFn>);
static_assert(std::is_same_v<decltype(&WinDivertSend), windivert::SendFn>);
static_assert(std::is_same_v<decltype(&WinDivertShutdown), windivert::ShutdownFn>);
static_assert(std::is_same_v<decltype(&WinDivertClose), windivert::CloseFn>);
static_assert(std::is_same_v<decltype(&WinDivertHelperCalcChecksums), windivert::CalcChecksumsFn>);
static_assert(std::is_same_v<decltype(&WinDivertSetParam), windivert::SetParamFn>);

namespace {

using standin::Family;
using standin::Rule;

constexpr int kFalse = 0;
constexpr int kTrue = 1;

// Windows codes beyond those the binding names.
constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorGenFailure = 31;

// Queue numbers tried for a new handle; one process may hold several.
// As iptables-save writes it, so that saved rules compare equal.
const std::string kOwnMark = "0x" + [] {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", platform::kOwnSocketMark);
  return std::string(hex);
}();
// The conntrack mark of a UDP flow passed on unchanged: the rest of the flow
// skips the queue (the real driver is told by its filter what to hand over;
// NFQUEUE would otherwise hold every datagram of every direct call or game).
// As iptables-save writes it.
constexpr std::uint32_t kDirectFlowBit = 0x40000000;
const std::string kDirectFlowMask = "0x40000000/0x40000000";
constexpr int kQueueBase = 7100;
constexpr int kQueueCount = 64;

constexpr std::uint32_t kCopyRange = 0xFFFF;
constexpr std::size_t kNetlinkBuffer = 0x20000;

// WinDivert's shutdown directions and checksum flags.
constexpr int kShutdownRecv = 1;
constexpr int kShutdownBoth = 3;
constexpr std::uint64_t kNoIpChecksum = 1;
constexpr std::uint64_t kNoTcpChecksum = 8;
constexpr std::uint64_t kNoUdpChecksum = 16;

// WinDivert's accepted ranges of the queue parameters.
constexpr std::uint64_t kQueueLengthMin = 32, kQueueLengthMax = 16384;
constexpr std::uint64_t kQueueTimeMin = 100, kQueueTimeMax = 16000;
constexpr std::uint64_t kQueueSizeMin = 65535, kQueueSizeMax = 33554432;

int fail_with(std::uint32_t code) {
  errno = static_cast<int>(code);
  return kFalse;
}

enum class Kind { Socket, Packets };

struct Captured {
  std::uint32_t id = 0;
  std::uint8_t hook = 0;
  std::uint32_t indev = 0;
  std::uint32_t outdev = 0;
  std::uint32_t mark = 0;
  std::vector<std::uint8_t> bytes;
  std::optional<checksum::Which> filled;  // the checksums finished here, known right
};

struct Handle {
  Kind kind = Kind::Packets;
  pid_t owner = 0;
  int netns_fd = -1;  // the namespace the rules live in
  int wake_fd = -1;   // eventfd written by shutdown
  std::atomic<bool> shut{false};
  int queue = -1;
  bool marks_direct_flows = false;  // the UDP handle that sees every datagram
  nfq_handle* nfq = nullptr;
  nfq_q_handle* qh = nullptr;
  int nl_fd = -1;
  std::uint32_t lo_index = 0;
  std::vector<Rule> rules;
  std::deque<Captured> backlog;
  bool pending = false;
  Captured current;
  std::vector<char> rx;
  // Socket layer: the kernel's connect events of this handle's namespace.
  std::unique_ptr<standin::ConnectEvents> connects;
  std::uint64_t netns_cookie = 0;
  std::deque<connect_event> events;
};

// Live handles, so that a stale or foreign pointer is refused, not used.
std::mutex g_mutex;
std::unordered_set<Handle*> g_handles;

Handle* find(void* h) {
  std::lock_guard lock(g_mutex);
  auto* handle = static_cast<Handle*>(h);
  return g_handles.count(handle) ? handle : nullptr;
}

// The iptables rules for a filter and queue number.
std::vector<Rule> rules_for(std::string_view filter, int queue) {
  const std::string q = std::to_string(queue);
  const std::string tag = standin::tag(queue);
  auto rule = [&](Family family, std::vector<std::string> matches) {
    Rule r{family, std::move(matches)};
    for (const char* t : {"-m", "comment", "--comment"}) r.args.emplace_back(t);
    r.args.push_back(tag);
    for (const char* t : {"-j", "NFQUEUE", "--queue-num"}) r.args.emplace_back(t);
    r.args.push_back(q);
    r.args.emplace_back("--queue-bypass");
    return r;
  };
  // The program's own connections (marked) never enter the queue.
  if (filter == windivert::kFilterNetwork)
    return {rule(Family::V4, {"OUTPUT", "!", "-o", "lo", "-p", "tcp", "-m", "mark", "!", "--mark", kOwnMark})};
  if (filter == windivert::kFilterUdpAll) {
    // A flow marked as direct (below) is not queued again; the mark goes on
    // the connection after the queue, in POSTROUTING, since a packet the
    // queue accepts leaves the OUTPUT chain at once.
    auto mark_rule = [&](std::vector<std::string> args) {
      for (const char* t : {"-m", "comment", "--comment"}) args.emplace_back(t);
      args.push_back(tag);
      return Rule{Family::V4, std::move(args)};
    };
    return {rule(Family::V4, {"OUTPUT", "!", "-o", "lo", "-p", "udp", "-m", "mark", "!", "--mark", kOwnMark, "-m",
                              "connmark", "!", "--mark", kDirectFlowMask}),
            rule(Family::V4, {"INPUT", "!", "-i", "lo", "-p", "udp", "--sport", "53"}),
            mark_rule({"POSTROUTING", "-p", "udp", "-m", "mark", "--mark", kDirectFlowMask, "-j", "CONNMARK",
                       "--set-xmark", kDirectFlowMask}),
            mark_rule({"POSTROUTING", "-p", "udp", "-m", "mark", "--mark", kDirectFlowMask, "-j", "MARK",
                       "--set-xmark", "0x0/0x40000000"})};
  }
  if (filter == windivert::kFilterUdp)
    return {rule(Family::V4, {"OUTPUT", "!", "-o", "lo", "-p", "udp", "--dport", "53"}),
            rule(Family::V4, {"OUTPUT", "!", "-o", "lo", "-p", "udp", "--dport", "443"}),
            rule(Family::V4, {"INPUT", "!", "-i", "lo", "-p", "udp", "--sport", "53"})};
  if (filter == windivert::kFilterIpv6)
    return {rule(Family::V6, {"OUTPUT", "!", "-o", "lo", "-p", "tcp", "--tcp-flags", "SYN,ACK", "SYN"})};
  return {};
}

// The filter texts understood, with the layer and flags each goes with.
bool known_filter(std::string_view filter, int layer, std::uint64_t flags) {
  if (filter == windivert::kFilterSocket)
    return layer == static_cast<int>(windivert::Layer::Socket) &&
           (flags & ~(windivert::kFlagSniff | windivert::kFlagRecvOnly)) == 0;
  const bool packets = filter == windivert::kFilterNetwork || filter == windivert::kFilterUdp ||
                       filter == windivert::kFilterUdpAll || filter == windivert::kFilterIpv6;
  return packets && layer == static_cast<int>(windivert::Layer::Network) && flags == 0;
}

// The real library looks for its driver in its own folder; so do we.
bool driver_beside_library() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&WinDivertOpen), &info) || !info.dli_fname) return false;
  std::error_code ec;
  const auto driver = std::filesystem::path(info.dli_fname).parent_path() / "WinDivert64.sys";
  return std::filesystem::exists(driver, ec);
}

int on_packet(nfq_q_handle*, nfgenmsg*, nfq_data* nfa, void* data) {
  auto* h = static_cast<Handle*>(data);
  const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(nfa);
  if (!header) return 0;
  Captured c;
  c.id = ntohl(header->packet_id);
  c.hook = header->hook;
  c.indev = nfq_get_indev(nfa);
  c.outdev = nfq_get_outdev(nfa);
  c.mark = nfq_get_nfmark(nfa);
  unsigned char* payload = nullptr;
  const int n = nfq_get_payload(nfa, &payload);
  if (n > 0) c.bytes.assign(payload, payload + n);
  // Offloaded packets come with the transport checksum left for later; the
  // copy handed out carries it finished (sent back unchanged, the kernel's
  // own packet goes on as it was).
  if (nfq_get_skbinfo(nfa) & NFQA_SKB_CSUMNOTREADY) c.filled = checksum::fill(c.bytes);
  h->backlog.push_back(std::move(c));
  return 0;
}

void release(Handle* h) {
  for (const auto& rule : h->rules) standin::delete_rule(h->netns_fd, rule);
  h->rules.clear();
  if (h->qh) nfq_destroy_queue(h->qh);
  if (h->nfq) nfq_close(h->nfq);
  if (h->wake_fd >= 0) ::close(h->wake_fd);
  if (h->netns_fd >= 0) ::close(h->netns_fd);
  delete h;
}

// libnetfilter_queue opens its netlink socket without close-on-exec; a
// program started later (iptables, a browser from xdg-open) would keep it,
// and with it the queue, after we are gone.
nfq_handle* open_queue_socket() {
  nfq_handle* nfq = nfq_open();
  if (nfq) ::fcntl(nfq_fd(nfq), F_SETFD, FD_CLOEXEC);
  return nfq;
}

// Removes tagged rules whose queue nobody holds: ours (just bound, so any rule
// with its tag is left from a run that died) and those whose queue we can bind.
void remove_stale_rules(Handle* h) {
  nfq_handle* probe = nullptr;
  for (const auto& found : standin::tagged_rules(h->netns_fd)) {
    bool stale = found.queue == h->queue;
    if (!stale) {
      if (!probe) probe = open_queue_socket();
      nfq_q_handle* q = probe ? nfq_create_queue(probe, static_cast<std::uint16_t>(found.queue), on_packet, nullptr)
                              : nullptr;
      if (q) {
        nfq_destroy_queue(q);
        stale = true;
      }
    }
    if (stale) standin::delete_rule(h->netns_fd, found.rule);
  }
  if (probe) nfq_close(probe);
}

// Binds the first free queue number; 0 or the Windows code of the failure.
std::uint32_t bind_queue(Handle* h) {
  h->nfq = open_queue_socket();
  if (!h->nfq) return errno == EPERM ? windivert::kErrorAccessDenied : kErrorGenFailure;
  // The kernel answers EPERM both to a caller without the right and for a
  // queue another socket holds: only when every number is refused is it rights.
  bool refused_all = true;
  for (int n = kQueueBase; n < kQueueBase + kQueueCount; ++n) {
    errno = 0;
    h->qh = nfq_create_queue(h->nfq, static_cast<std::uint16_t>(n), on_packet, h);
    if (h->qh) {
      h->queue = n;
      break;
    }
    if (errno != EPERM) refused_all = false;
  }
  if (!h->qh) return refused_all ? windivert::kErrorAccessDenied : kErrorGenFailure;
  if (nfq_set_mode(h->qh, NFQNL_COPY_PACKET, kCopyRange) < 0) return kErrorGenFailure;
  // Large (segmentation-offload) packets come whole, as the Windows driver
  // hands them over, instead of being cut to the MTU first: far fewer
  // packets per byte. Older kernels without the flag just segment. A full
  // queue drops what does not fit, as the driver does (TCP sends it again):
  // letting it pass would send a redirected connection's packet, unrewritten,
  // to its real destination, which answers with a reset.
  nfq_set_queue_flags(h->qh, NFQA_CFG_F_GSO, NFQA_CFG_F_GSO);
  h->nl_fd = nfq_fd(h->nfq);
  const int on = 1;
  // A full socket buffer loses packets (TCP resends them); no error for it.
  ::setsockopt(h->nl_fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
  h->rx.resize(kNetlinkBuffer);
  return 0;
}

std::int64_t now_ticks() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void describe(const Handle* h, const Captured& c, DivertAddress* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->timestamp = now_ticks();
  const bool outbound = c.hook == NF_INET_LOCAL_OUT || c.hook == NF_INET_POST_ROUTING;
  addr->outbound = outbound;
  addr->network.if_idx = outbound ? c.outdev : c.indev;
  addr->loopback = h->lo_index != 0 && addr->network.if_idx == h->lo_index;
  addr->ipv6 = !c.bytes.empty() && (c.bytes[0] >> 4) == 6;
  const auto right = c.filled ? *c.filled : checksum::verify(c.bytes);
  addr->ip_checksum = right.ip;
  addr->tcp_checksum = right.tcp;
  addr->udp_checksum = right.udp;
}

// Waits for the next connect event into h->events; false when shut down or
// failed (errno set to the Windows code). Without the kernel program only
// shutdown ends the wait.
bool wait_event(Handle* h) {
  for (;;) {
    if (h->shut.load()) return fail_with(windivert::kErrorNoData);
    if (!h->events.empty()) return true;
    pollfd fds[2] = {{h->wake_fd, POLLIN, 0}, {h->connects ? h->connects->fd() : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail_with(kErrorGenFailure);
    }
    if (fds[0].revents || !(fds[1].revents & POLLIN)) continue;
    if (!h->connects->drain(h->netns_cookie, h->events)) return fail_with(kErrorGenFailure);
  }
}

// A kernel connect event as the driver's socket-layer record: addresses as
// 128-bit numbers, lowest word first, IPv4 in the mapped form.
void describe_connect(const connect_event& e, DivertAddress* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->timestamp = static_cast<std::int64_t>(e.at_ns);  // when the connect happened (CLOCK_MONOTONIC)
  addr->layer = static_cast<std::uint32_t>(windivert::Layer::Socket);
  addr->event = windivert::kEventConnect;
  addr->sniffed = 1;
  addr->outbound = 1;
  auto words = [&](const std::uint32_t (&from)[4], std::uint32_t (&to)[4]) {
    if (e.family == AF_INET) {
      to[0] = ntohl(from[0]);
      to[1] = 0x0000FFFF;
      return;
    }
    addr->ipv6 = 1;
    for (int i = 0; i < 4; ++i) to[i] = ntohl(from[3 - i]);
  };
  words(e.local, addr->socket.local_addr);
  words(e.remote, addr->socket.remote_addr);
  addr->socket.process_id = e.pid;
  addr->socket.local_port = e.local_port;
  addr->socket.remote_port = e.remote_port;
  addr->socket.protocol = e.protocol;
}

// Waits for the next packet into h->backlog; false when shut down or failed
// (errno set to the Windows code).
bool wait_packet(Handle* h) {
  for (;;) {
    if (h->shut.load()) return fail_with(windivert::kErrorNoData);
    if (!h->backlog.empty()) return true;
    pollfd fds[2] = {{h->wake_fd, POLLIN, 0}, {h->nl_fd, POLLIN, 0}};
    const nfds_t count = h->kind == Kind::Packets ? 2 : 1;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return fail_with(kErrorGenFailure);
    }
    if (fds[0].revents) continue;  // shut down: seen at the top
    if (count < 2 || !(fds[1].revents & POLLIN)) continue;
    const ssize_t n = ::recv(h->nl_fd, h->rx.data(), h->rx.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ENOBUFS) continue;
      return fail_with(kErrorGenFailure);
    }
    nfq_handle_packet(h->nfq, h->rx.data(), static_cast<int>(n));
  }
}

// The library's destructor: a process that ends without closing its handles
// still takes its rules away (only the process that added them, not a child).
__attribute__((destructor)) void remove_rules_at_exit() {
  std::lock_guard lock(g_mutex);
  for (Handle* h : g_handles) {
    if (h->owner != ::getpid()) continue;
    for (const auto& rule : h->rules) standin::delete_rule(h->netns_fd, rule);
    h->rules.clear();
  }
}

}  // namespace

void* WinDivertOpen(const char* filter, int layer, std::int16_t /*priority*/, std::uint64_t flags) {
  if (!filter || !known_filter(filter, layer, flags)) {
    errno = static_cast<int>(windivert::kErrorInvalidParameter);
    return nullptr;
  }
  if (!driver_beside_library()) {
    errno = static_cast<int>(windivert::kErrorFileNotFound);
    return nullptr;
  }
  auto* h = new Handle;
  h->owner = ::getpid();
  h->kind = std::string_view(filter) == windivert::kFilterSocket ? Kind::Socket : Kind::Packets;
  h->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  h->netns_fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  std::uint32_t code = h->wake_fd < 0 || h->netns_fd < 0 ? kErrorGenFailure : 0;
  if (code == 0 && h->kind == Kind::Socket) {
    std::string why;
    h->connects = standin::ConnectEvents::start(why);
    h->netns_cookie = standin::current_netns_cookie();
    static std::once_flag told;
    std::call_once(told, [&] {
      std::fprintf(stderr, "WinDivert stand-in: connect events %s\n",
                   h->connects ? "from the kernel (BPF sock_ops)" : ("off: " + why).c_str());
    });
  }
  if (code == 0 && h->kind == Kind::Packets) {
    h->lo_index = if_nametoindex("lo");
    h->marks_direct_flows = std::string_view(filter) == windivert::kFilterUdpAll;
    code = bind_queue(h);
    if (code == 0) {
      remove_stale_rules(h);
      for (auto& rule : rules_for(filter, h->queue)) {
        if (!standin::add_rule(h->netns_fd, rule)) {
          code = kErrorGenFailure;
          break;
        }
        h->rules.push_back(std::move(rule));
      }
    }
  }
  if (code != 0) {
    release(h);
    errno = static_cast<int>(code);
    return nullptr;
  }
  std::lock_guard lock(g_mutex);
  g_handles.insert(h);
  return h;
}

int WinDivertRecv(void* handle, void* packet, std::uint32_t packet_len, std::uint32_t* recv_len,
                  DivertAddress* addr) {
  Handle* h = find(handle);
  if (!h) return fail_with(kErrorInvalidHandle);
  if (h->kind == Kind::Socket) {
    if (!wait_event(h)) return kFalse;
    if (recv_len) *recv_len = 0;
    if (addr) describe_connect(h->events.front(), addr);
    h->events.pop_front();
    return kTrue;
  }
  if (h->pending) {
    nfq_set_verdict(h->qh, h->current.id, NF_DROP, 0, nullptr);
    h->pending = false;
  }
  if (!wait_packet(h)) return kFalse;
  h->current = std::move(h->backlog.front());
  h->backlog.pop_front();
  h->pending = true;
  const auto& bytes = h->current.bytes;
  const std::size_t copied = std::min<std::size_t>(bytes.size(), packet ? packet_len : 0);
  if (copied) std::memcpy(packet, bytes.data(), copied);
  if (recv_len) *recv_len = static_cast<std::uint32_t>(copied);
  if (addr) describe(h, h->current, addr);
  if (copied < bytes.size()) return fail_with(windivert::kErrorInsufficientBuffer);
  return kTrue;
}

namespace {

// The machine's own IPv4 addresses (network order), read again at most once a second.
bool is_own_ipv4(std::uint32_t addr) {
  static std::mutex mutex;
  static std::vector<std::uint32_t> own;
  static timespec read_at{};
  if ((ntohl(addr) >> 24) == 127) return true;
  std::lock_guard lock(mutex);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (own.empty() || now.tv_sec - read_at.tv_sec >= 1) {
    own.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (ifaddrs* i = list; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
          own.push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
      freeifaddrs(list);
    }
    read_at = now;
  }
  return std::find(own.begin(), own.end(), addr) != own.end();
}

// Whether a packet injected as inbound reaches this machine's own stack.
bool delivered_here(const std::uint8_t* bytes, std::uint32_t length) {
  if (length < 20 || (bytes[0] >> 4) != 4) return true;  // IPv6 and the like: left to the kernel
  std::uint32_t destination;
  std::memcpy(&destination, bytes + 16, sizeof destination);
  return is_own_ipv4(destination);
}

// An outgoing datagram passed on unchanged belongs to a flow the engine lets
// go directly; DNS and QUIC stay in the queue for their own handling.
bool direct_flow(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 20 || (bytes[0] >> 4) != 4 || bytes[9] != IPPROTO_UDP) return false;
  const std::size_t header = static_cast<std::size_t>(bytes[0] & 0x0F) * 4;
  if (bytes.size() < header + 8) return false;
  const unsigned port = (bytes[header + 2] << 8) | bytes[header + 3];
  return port != 53 && port != 443;
}

}  // namespace

int WinDivertSend(void* handle, const void* packet, std::uint32_t packet_len, std::uint32_t* send_len,
                  const DivertAddress* addr) {
  Handle* h = find(handle);
  if (!h) return fail_with(kErrorInvalidHandle);
  // Only the packet in hand can go out: NFQUEUE has no way to inject a new one.
  if (!packet || packet_len == 0 || packet_len > kCopyRange || !h->pending)
    return fail_with(windivert::kErrorInvalidParameter);
  if (!addr || (!addr->outbound && addr->network.if_idx == 0)) return fail_with(windivert::kErrorInvalidParameter);
  const auto& original = h->current.bytes;
  const bool same = packet_len == original.size() && std::memcmp(packet, original.data(), packet_len) == 0;
  // Unchanged bytes go out as the kernel holds them (offload state kept).
  int rc = 0;
  if (!addr->outbound && !delivered_here(static_cast<const std::uint8_t*>(packet), packet_len)) {
    rc = nfq_set_verdict(h->qh, h->current.id, NF_DROP, 0, nullptr);
  } else if (same && h->marks_direct_flows && addr->outbound && direct_flow(original)) {
    rc = nfq_set_verdict2(h->qh, h->current.id, NF_ACCEPT, h->current.mark | kDirectFlowBit, 0, nullptr);
  } else if (same) {
    rc = nfq_set_verdict(h->qh, h->current.id, NF_ACCEPT, 0, nullptr);
  } else {
    // libnfnetlink reads the payload rounded up to 4 bytes: hand it a padded copy.
    std::vector<unsigned char> padded((packet_len + 3u) & ~3u, 0);
    std::memcpy(padded.data(), packet, packet_len);
    rc = nfq_set_verdict(h->qh, h->current.id, NF_ACCEPT, packet_len, padded.data());
  }
  h->pending = false;
  if (rc < 0) return fail_with(kErrorGenFailure);
  if (send_len) *send_len = packet_len;
  return kTrue;
}

int WinDivertShutdown(void* handle, int how) {
  Handle* h = find(handle);
  if (!h) return fail_with(kErrorInvalidHandle);
  if (how < kShutdownRecv || how > kShutdownBoth) return fail_with(windivert::kErrorInvalidParameter);
  // Only receiving stops: a packet in hand may still be sent until close.
  if (how & kShutdownRecv) {
    h->shut.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(h->wake_fd, &one, sizeof one);
  }
  return kTrue;
}

int WinDivertClose(void* handle) {
  Handle* h = nullptr;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_handles.find(static_cast<Handle*>(handle));
    if (it == g_handles.end()) return fail_with(kErrorInvalidHandle);
    h = *it;
    g_handles.erase(it);
  }
  release(h);
  return kTrue;
}

int WinDivertHelperCalcChecksums(void* packet, std::uint32_t packet_len, DivertAddress* addr, std::uint64_t flags) {
  if (!packet) return fail_with(windivert::kErrorInvalidParameter);
  checksum::Which which;
  which.ip = !(flags & kNoIpChecksum);
  which.tcp = !(flags & kNoTcpChecksum);
  which.udp = !(flags & kNoUdpChecksum);
  const auto done = checksum::fill({static_cast<std::uint8_t*>(packet), packet_len}, which);
  if (addr) {
    if (done.ip) addr->ip_checksum = 1;
    if (done.tcp) addr->tcp_checksum = 1;
    if (done.udp) addr->udp_checksum = 1;
  }
  return kTrue;
}

int WinDivertSetParam(void* handle, int param, std::uint64_t value) {
  Handle* h = find(handle);
  if (!h) return fail_with(kErrorInvalidHandle);
  switch (static_cast<windivert::Param>(param)) {
    case windivert::Param::QueueLength:
      if (value < kQueueLengthMin || value > kQueueLengthMax) break;
      if (h->qh && nfq_set_queue_maxlen(h->qh, static_cast<std::uint32_t>(value)) < 0)
        return fail_with(kErrorGenFailure);
      return kTrue;
    case windivert::Param::QueueTime:
      // NFQUEUE keeps a packet until it gets a verdict; there is no time limit to set.
      if (value < kQueueTimeMin || value > kQueueTimeMax) break;
      return kTrue;
    case windivert::Param::QueueSize: {
      if (value < kQueueSizeMin || value > kQueueSizeMax) break;
      if (h->nl_fd >= 0) {
        const int size = static_cast<int>(value);
        if (::setsockopt(h->nl_fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
          ::setsockopt(h->nl_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      }
      return kTrue;
    }
  }
  return fail_with(windivert::kErrorInvalidParameter);
}
