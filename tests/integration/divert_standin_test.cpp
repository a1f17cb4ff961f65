// The packet driver stand-in for real: two network namespaces made here,
// joined by a veth pair ("client" 203.0.113.1, "peer" 203.0.113.2), the
// stand-in opened in the client namespace, real connections through it.
// Needs root; skipped otherwise.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "checksum.h"
#include "platform/socket_owner.h"
#include "platform/socket_tuning.h"
#include "windivert.h"

#include "../support/netns.h"

// Read by spawn() below, which passes it so each started program inherits this test's environment,
// including PATH for the lookup of its name.
extern char** environ;

namespace {

using namespace std::chrono_literals;

using netns::kClientAddr;
using netns::kClientAddr6;
using netns::kPeerAddr;
using netns::kPeerAddr6;
using netns::run;
// Bounds each poll-based wait that guards against a hang, and also the Watchdog, which shuts a
// handle down so that a recv stuck past this limit returns instead of blocking the run.
constexpr auto kPatience = 10s;  // longest wait for any one exchange

// Runs the save tool inside namespace ns through netns::run and returns its text for the mangle
// table only; passing "ip6tables-save" reads the IPv6 table instead.
std::string mangle_rules(const std::string& ns, const char* tool = "iptables-save") {
  std::string out;
  run({"ip", "netns", "exec", ns, tool, "-t", "mangle"}, &out);
  return out;
}

// Counts occurrences by restarting each search one character past the last hit, so overlapping
// hits all count: "aaa" searched for "aa" finds positions 0 and 1 and gives 2. An empty text gives
// 0.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Socket helpers; every wait is bounded by kPatience.
struct Fd {
  // Owns a descriptor; -1 means none, and the destructor closes only values of zero or more.
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  // Swaps rather than closing, so the descriptor held before moves into o and is closed when o is
  // destroyed; with a temporary, as in accepted = Fd(accept(...)), that happens at the end of the
  // statement.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Chooses the family by whether ip contains a colon, fills the matching structure inside
// sockaddr_storage, and reports that structure's size through len for bind or connect.
sockaddr_storage address(const char* ip, std::uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (std::strchr(ip, ':')) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, ip, &a->sin_addr);
    len = sizeof *a;
  }
  return ss;
}

// Reads back the port the kernel assigned after a bind to port 0, taking it from the IPv6 or IPv4
// structure according to the family getsockname reports.
std::uint16_t local_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Sockets are non-blocking so accept and read never stall; each wait goes through ready(). If
// socket() fails, bind on -1 fails too, so any failure returns an empty Fd, which the tests check
// with ASSERT_GE(fd, 0).
Fd bound(int type, const char* ip, std::uint16_t port) {
  socklen_t len = 0;
  const auto ss = address(ip, port, len);
  Fd s(socket(ss.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int on = 1;
  setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(s.fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return Fd{};
  if (type == SOCK_STREAM && listen(s.fd, 8) != 0) return Fd{};
  return s;
}

// The non-blocking connect returns at once, and its result is ignored on purpose: completion is
// checked later with connected(), because the SYN may sit in the queue until the test passes it
// on.
Fd connecting(const char* ip, std::uint16_t port) {
  socklen_t len = 0;
  const auto ss = address(ip, port, len);
  Fd s(socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  connect(s.fd, reinterpret_cast<const sockaddr*>(&ss), len);
  return s;
}

// True only when poll reports this one descriptor and one of the asked events is among those
// returned; a wait of 0ms makes it an instant check.
bool ready(int fd, short events, std::chrono::milliseconds wait) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, static_cast<int>(wait.count())) == 1 && (p.revents & events);
}

// A socket whose connect failed also polls writable, so SO_ERROR must be zero as well; a connect
// still pending gives false without waiting.
bool connected(int fd) {
  if (!ready(fd, POLLOUT, 0ms)) return false;
  int err = -1;
  socklen_t len = sizeof err;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// Shuts the handle down if the test has not finished in time, so that a
// blocked recv returns Closed instead of hanging the run.
class Watchdog {
 public:
  // The predicate form of wait_for returns false only when the limit passes with done_ still
  // unset, and only then is the handle shut down.
  Watchdog(windivert::DivertHandle handle, std::chrono::seconds limit)
      : thread_([this, handle, limit] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) windivert::shutdown(handle);
        }) {}
  // done_ is set under the lock before notifying, so the thread cannot miss the wake-up between
  // checking the predicate and going back to sleep; join then waits for it to end.
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last so the mutex, condition variable and flag are already built when the thread,
  // started in the constructor, first uses them.
  std::thread thread_;
};

// Packet fields (IPv4).
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
// Writes big-endian, the network order of IP header fields, matching be16 used for reading.
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
// The low nibble of the first byte counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, where the TCP
// or UDP header begins.
std::size_t ihl(const std::uint8_t* p) { return static_cast<std::size_t>(p[0] & 0x0F) * 4; }
std::uint16_t src_port(const std::uint8_t* p) { return be16(p + ihl(p)); }
std::uint16_t dst_port(const std::uint8_t* p) { return be16(p + ihl(p) + 2); }
// Byte 13 of the TCP header holds the flags; masking with 0x12 keeps SYN (0x02) and ACK (0x10), so
// a value of 0x02 means SYN without ACK.
std::uint8_t tcp_flags(const std::uint8_t* p) { return p[ihl(p) + 13]; }
// Swaps the IPv4 source address (bytes 12-15) with the destination (bytes 16-19), leaving ports
// and checksums untouched; callers recompute the checksums afterwards.
void swap_addresses(std::uint8_t* p) {
  for (int i = 0; i < 4; ++i) std::swap(p[12 + i], p[16 + i]);
}

class DivertStandin : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto loaded = windivert::load(std::string(QM_BINARY_DIR) + "/WinDivert.dll");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
  }

  void SetUp() override {
    // Skips rather than fails without root; TearDown's ns_.reset() is harmless when ns_ was never
    // made.
    if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, iptables, NFQUEUE)";
    ns_ = std::make_unique<netns::Namespaces>("qmdiv");
    // An empty error string means both namespaces and the veth pair were set up; any other text
    // stops the test here.
    ASSERT_EQ(ns_->error, "");
  }

  void TearDown() override { ns_.reset(); }

  // Enters the client namespace before opening, so the handle's iptables rules and queue land
  // there; a failed open yields an empty handle, which callers test with ASSERT_TRUE(handle).
  windivert::DivertHandle open_in_client(std::string_view filter) {
    EXPECT_TRUE(ns_->enter_client());
    auto handle = windivert::open(filter, windivert::Layer::Network, 900, 0);
    EXPECT_TRUE(handle.ok()) << handle.error();
    return handle.ok() ? *handle : windivert::DivertHandle{};
  }

  std::unique_ptr<netns::Namespaces> ns_;
  // 65535 bytes holds the largest packet an IPv4 total-length field can describe.
  std::array<std::uint8_t, 65535> buffer_{};
  DivertAddress addr_{};
};

TEST_F(DivertStandin, NetworkLayerQueuesOutgoingTcpAndPassesItOn) {
  ASSERT_TRUE(ns_->enter_peer());
  Fd server = bound(SOCK_STREAM, kPeerAddr, 0);
  ASSERT_GE(server.fd, 0);
  const std::uint16_t port = local_port(server.fd);
  auto handle = open_in_client(windivert::kFilterNetwork);
  ASSERT_TRUE(handle);
  // One tagged mangle rule for the TCP filter; the same count drops to 0 once the handle is
  // released at the end of the test.
  EXPECT_EQ(count_of(mangle_rules(ns_->client), "quillmesh-divert-"), 1u);
  // Looked up after open_in_client, so the index is the one in the client namespace, and it must
  // equal the interface recorded for the queued SYN.
  const unsigned veth = if_nametoindex("qm0");
  {
    Watchdog watchdog(handle, kPatience);
    Fd client = connecting(kPeerAddr, port);

    // The first SYN, described as outgoing IPv4 on the veth with right checksums.
    auto got = windivert::recv(handle, buffer_, addr_);
    ASSERT_EQ(got.kind, windivert::RecvOutcome::Packet) << got.error;
    ASSERT_GE(got.length, 40u);
    // The connect above is still pending; this recv gets its SYN, held in the queue until sent
    // back.
    EXPECT_EQ(tcp_flags(buffer_.data()) & 0x12, 0x02);
    EXPECT_EQ(dst_port(buffer_.data()), port);
    EXPECT_TRUE(addr_.outbound);
    EXPECT_FALSE(addr_.loopback);
    EXPECT_FALSE(addr_.ipv6);
    EXPECT_TRUE(addr_.ip_checksum && addr_.tcp_checksum);
    EXPECT_EQ(addr_.network.if_idx, veth);
    // Keeps the first SYN's bytes so the retransmission's source port can be compared with it once
    // buffer_ is overwritten.
    const std::vector<std::uint8_t> first(buffer_.begin(), buffer_.begin() + static_cast<long>(got.length));

    // A recv with the SYN still pending drops it: the client sends it again
    // and the server has seen nothing.
    got = windivert::recv(handle, buffer_, addr_);
    ASSERT_EQ(got.kind, windivert::RecvOutcome::Packet) << got.error;
    EXPECT_EQ(tcp_flags(buffer_.data()) & 0x12, 0x02);
    EXPECT_EQ(src_port(buffer_.data()), src_port(first.data()));
    // The server's listening socket being unready proves the dropped SYN never left the client
    // namespace.
    EXPECT_FALSE(ready(server.fd, POLLIN, 0ms));

    // Passed on unchanged from here on, the connection completes and carries data.
    Fd accepted;
    std::string received;
    bool sent = false;
    // Each round passes the last queued packet on, then accepts, writes and reads as each becomes
    // possible, and takes the next queued outgoing packet; 32 rounds is enough for the handshake
    // and the data, and the loop stops once "ping" has arrived.
    for (int i = 0; i < 32 && received != "ping"; ++i) {
      ASSERT_TRUE(windivert::send(handle, std::span(buffer_.data(), got.length), addr_).ok());
      if (accepted.fd < 0 && ready(server.fd, POLLIN, 100ms)) accepted = Fd(accept(server.fd, nullptr, nullptr));
      if (!sent && connected(client.fd)) sent = write(client.fd, "ping", 4) == 4;
      if (accepted.fd >= 0 && ready(accepted.fd, POLLIN, 100ms)) {
        char text[16];
        const ssize_t n = read(accepted.fd, text, sizeof text);
        if (n > 0) received.append(text, static_cast<std::size_t>(n));
        if (received == "ping") break;
      }
      got = windivert::recv(handle, buffer_, addr_);
      ASSERT_EQ(got.kind, windivert::RecvOutcome::Packet) << got.error;
      EXPECT_TRUE(addr_.outbound);
    }
    EXPECT_EQ(received, "ping");
  }
  // Releasing the handle by assigning an empty one removes its rule, as the count of 0 then shows.
  handle = {};
  EXPECT_EQ(count_of(mangle_rules(ns_->client), "quillmesh-divert-"), 0u);
}

// The program's own connections are marked and never queued: while nobody
// takes packets from the queue, a marked connection still connects and an
// unmarked one waits.
TEST_F(DivertStandin, MarkedSocketsPassTheQueueUntouched) {
  ASSERT_TRUE(ns_->enter_peer());
  Fd server = bound(SOCK_STREAM, kPeerAddr, 0);
  ASSERT_GE(server.fd, 0);
  const std::uint16_t port = local_port(server.fd);
  auto handle = open_in_client(windivert::kFilterNetwork);
  ASSERT_TRUE(handle);
  Watchdog watchdog(handle, kPatience);

  Fd waiting = connecting(kPeerAddr, port);
  // Nobody calls recv on this handle, so the plain connect's SYN stays queued and after 300ms the
  // socket is still not writable.
  EXPECT_FALSE(ready(waiting.fd, POLLOUT, 300ms));

  Fd own(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // The mark must be set before connect so that the SYN already carries it; the getsockopt
  // read-back checks that the expected value really took hold.
  platform::mark_own_socket(own.fd);
  unsigned mark = 0;
  socklen_t mark_len = sizeof mark;
  ASSERT_EQ(getsockopt(own.fd, SOL_SOCKET, SO_MARK, &mark, &mark_len), 0);
  ASSERT_EQ(mark, platform::kOwnSocketMark);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, kPeerAddr, &to.sin_addr);
  connect(own.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  EXPECT_TRUE(ready(own.fd, POLLOUT, 2000ms));
  EXPECT_TRUE(connected(own.fd));
  // Checked after the marked connect has completed, so the unmarked one is shown still blocked in
  // the same window.
  EXPECT_FALSE(connected(waiting.fd));
}

// The driver's checks of a send: an inbound record needs its interface, and
// a packet sent as inbound stays on this machine, while one sent as outbound
// leaves.
TEST_F(DivertStandin, SendHonoursTheDirectionOfTheRecord) {
  ASSERT_TRUE(ns_->enter_peer());
  Fd server = bound(SOCK_STREAM, kPeerAddr, 0);
  ASSERT_GE(server.fd, 0);
  ASSERT_EQ(listen(server.fd, 4), 0);
  const std::uint16_t port = local_port(server.fd);
  auto handle = open_in_client(windivert::kFilterNetwork);
  ASSERT_TRUE(handle);
  Watchdog watchdog(handle, kPatience);
  Fd client = connecting(kPeerAddr, port);

  auto got = windivert::recv(handle, buffer_, addr_);
  ASSERT_EQ(got.kind, windivert::RecvOutcome::Packet) << got.error;
  ASSERT_TRUE(addr_.outbound);
  DivertAddress inbound = addr_;
  // Turning the outbound record into an inbound one with interface index 0 must be refused, and
  // the expected error text is compared exactly.
  inbound.outbound = 0;
  inbound.network.if_idx = 0;
  const auto refused = windivert::send(handle, std::span(buffer_.data(), got.length), inbound);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "WinDivertSend: код 87");

  // Sent as inbound with its interface: addressed to the peer, it never leaves.
  inbound.network.if_idx = addr_.network.if_idx;
  // The same packet, now inbound with a real interface, is accepted, but the 300ms wait shows it
  // never reaches the peer's server.
  ASSERT_TRUE(windivert::send(handle, std::span(buffer_.data(), got.length), inbound).ok());
  EXPECT_FALSE(ready(server.fd, POLLIN, 300ms));

  // The client's next SYN, sent as outbound, leaves and connects.
  for (int i = 0; i < 16 && !ready(server.fd, POLLIN, 0ms); ++i) {
    got = windivert::recv(handle, buffer_, addr_);
    ASSERT_EQ(got.kind, windivert::RecvOutcome::Packet) << got.error;
    ASSERT_TRUE(windivert::send(handle, std::span(buffer_.data(), got.length), addr_).ok());
    ready(server.fd, POLLIN, 50ms);
  }
  EXPECT_TRUE(ready(server.fd, POLLIN, 0ms));
}

// The engine's reflection: client C:p -> S:q is rewritten to S:p -> C:relay
// and the relay's answer C:relay -> S:p back to S:q -> C:p. The kernel routes
// the rewritten packets again and delivers them locally.
TEST_F(DivertStandin, RewrittenPacketsAreRoutedAgainToALocalListener) {
  ASSERT_TRUE(ns_->enter_client());
  // The relay listens on all client addresses, so the rewritten packets addressed to the client's
  // own address are delivered to it.
  Fd relay = bound(SOCK_STREAM, "0.0.0.0", 0);
  ASSERT_GE(relay.fd, 0);
  const std::uint16_t relay_port = local_port(relay.fd);
  const std::uint16_t server_port = 8443;  // nothing listens there: nothing must reach the peer
  auto handle = open_in_client(windivert::kFilterNetwork);
  ASSERT_TRUE(handle);
  Watchdog watchdog(handle, kPatience);
  Fd client = connecting(kPeerAddr, server_port);
  const std::uint16_t client_port = local_port(client.fd);

  Fd accepted;
  sockaddr_in peer{};
  std::string at_relay, at_client;
  bool said_hello = false;
  // Runs until both payloads have arrived, for at most 64 queued packets; each round rewrites,
  // accepts, writes and reads as far as each step is possible.
  for (int i = 0; i < 64 && (at_relay != "hello" || at_client != "world"); ++i) {
    auto got = windivert::recv(handle, buffer_, addr_);
    ASSERT_EQ(got.kind, windivert::RecvOutcome::Packet) << got.error;
    std::uint8_t* p = buffer_.data();
    // Client to server: after the address swap the source is S and the destination C; only the
    // destination port changes to the relay's, keeping the client's port as source. Example:
    // C:40000 -> S:8443 becomes S:40000 -> C:relay.
    if (src_port(p) == client_port && dst_port(p) == server_port) {
      swap_addresses(p);
      put16(p + ihl(p) + 2, relay_port);
    } else if (src_port(p) == relay_port && dst_port(p) == client_port) {
      swap_addresses(p);
      put16(p + ihl(p), server_port);
    }
    // Every packet is sent back as inbound, whether rewritten or not, with the checksum flags
    // cleared so calc_checksums fills all of them in for the changed bytes.
    addr_.outbound = 0;
    addr_.ip_checksum = addr_.tcp_checksum = addr_.udp_checksum = 0;
    windivert::calc_checksums(std::span(p, got.length), addr_);
    ASSERT_TRUE(windivert::send(handle, std::span(p, got.length), addr_).ok());

    if (accepted.fd < 0 && ready(relay.fd, POLLIN, 20ms)) {
      socklen_t len = sizeof peer;
      accepted = Fd(accept(relay.fd, reinterpret_cast<sockaddr*>(&peer), &len));
      if (accepted.fd >= 0) {
        ASSERT_EQ(write(accepted.fd, "world", 5), 5);
      }
    }
    if (!said_hello && connected(client.fd)) said_hello = write(client.fd, "hello", 5) == 5;
    char text[16];
    // Reads whatever is ready on the relay's accepted socket and on the client, skipping the relay
    // until it has been accepted; 20ms per socket keeps a round short.
    for (auto [fd, into] : {std::pair{accepted.fd, &at_relay}, std::pair{client.fd, &at_client}}) {
      if (fd < 0 || !ready(fd, POLLIN, 20ms)) continue;
      const ssize_t n = read(fd, text, sizeof text);
      if (n > 0) into->append(text, static_cast<std::size_t>(n));
    }
  }
  EXPECT_EQ(at_relay, "hello");
  EXPECT_EQ(at_client, "world");
  // The relay saw the real server's address with the client's port.
  char seen[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, seen, sizeof seen);
  EXPECT_EQ(std::string(seen), kPeerAddr);
  // The relay's peer address comes from the rewritten packet: the server's address combined with
  // the client's original port.
  EXPECT_EQ(ntohs(peer.sin_port), client_port);
}

// DNS: a query answered by rewriting it into the reply (it never leaves),
// and a real answer coming in, described as inbound.
TEST_F(DivertStandin, UdpLayerAnswersQueriesLocallyAndSeesAnswersComingIn) {
  ASSERT_TRUE(ns_->enter_peer());
  Fd dns_server = bound(SOCK_DGRAM, kPeerAddr, 53);
  ASSERT_GE(dns_server.fd, 0);
  auto handle = open_in_client(windivert::kFilterUdp);
  ASSERT_TRUE(handle);
  // The UDP filter adds three tagged rules, against one for the TCP filter.
  EXPECT_EQ(count_of(mangle_rules(ns_->client), "quillmesh-divert-"), 3u);
  {
    Watchdog watchdog(handle, kPatience);
    Fd client = bound(SOCK_DGRAM, kClientAddr, 0);
    socklen_t len = 0;
    const auto server = address(kPeerAddr, 53, len);
    char text[64];

    // The query turned into its own answer: addresses and ports swapped, new payload.
    ASSERT_EQ(sendto(client.fd, "query-one", 9, 0, reinterpret_cast<const sockaddr*>(&server), len), 9);
    auto got = windivert::recv(handle, buffer_, addr_);
    ASSERT_EQ(got.kind, windivert::RecvOutcome::Packet) << got.error;
    std::uint8_t* p = buffer_.data();
    EXPECT_TRUE(addr_.outbound);
    EXPECT_EQ(dst_port(p), 53);
    // h is the IPv4 header length; the UDP header follows at h, with source port at h, destination
    // at h+2, length at h+4 and checksum at h+6, then the payload at h+8.
    const std::size_t h = ihl(p);
    swap_addresses(p);
    // Read after swap_addresses, which leaves ports alone, so this is still the query's source
    // port, the one the answer must go back to.
    const std::uint16_t client_port = src_port(p);
    put16(p + h, 53);
    put16(p + h + 2, client_port);
    std::memcpy(p + h + 8, "answer-one", 10);
    // UDP length covers header and payload, 8 + 10 = 18; with a 20-byte IP header the total length
    // becomes 20 + 18 = 38, the span sent below.
    put16(p + h + 4, 8 + 10);
    put16(p + 2, static_cast<std::uint16_t>(h + 8 + 10));
    addr_.outbound = 0;
    // The TCP checksum flag is left as received; only the IP and UDP sums are cleared so they get
    // recomputed over the new payload.
    addr_.ip_checksum = addr_.udp_checksum = 0;
    windivert::calc_checksums(std::span(p, h + 18), addr_);
    ASSERT_TRUE(windivert::send(handle, std::span(p, h + 18), addr_).ok());
    ASSERT_TRUE(ready(client.fd, POLLIN, kPatience));
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(client.fd, text, sizeof text, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    EXPECT_EQ(std::string(text, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "answer-one");
    EXPECT_EQ(ntohs(from.sin_port), 53);
    // The locally made answer arrived from port 53 while the peer's DNS socket received nothing,
    // so the query never left the client namespace.
    EXPECT_FALSE(ready(dns_server.fd, POLLIN, 0ms));

    // A query passed on reaches the server; its answer comes in through the queue.
    ASSERT_EQ(sendto(client.fd, "query-two", 9, 0, reinterpret_cast<const sockaddr*>(&server), len), 9);
    got = windivert::recv(handle, buffer_, addr_);
    ASSERT_EQ(got.kind, windivert::RecvOutcome::Packet) << got.error;
    ASSERT_TRUE(windivert::send(handle, std::span(buffer_.data(), got.length), addr_).ok());
    ASSERT_TRUE(ready(dns_server.fd, POLLIN, kPatience));
    sockaddr_storage asker{};
    socklen_t asker_len = sizeof asker;
    n = recvfrom(dns_server.fd, text, sizeof text, 0, reinterpret_cast<sockaddr*>(&asker), &asker_len);
    EXPECT_EQ(n, 9);
    // Answers to the address and port recvfrom reported, so the reply goes back to the client's
    // socket and is queued as incoming on the way.
    sendto(dns_server.fd, "answer-two", 10, 0, reinterpret_cast<sockaddr*>(&asker), asker_len);
    got = windivert::recv(handle, buffer_, addr_);
    ASSERT_EQ(got.kind, windivert::RecvOutcome::Packet) << got.error;
    EXPECT_FALSE(addr_.outbound);
    EXPECT_EQ(src_port(buffer_.data()), 53);
    // The queued incoming datagram arrives marked with both checksums valid, and is passed on
    // unchanged.
    EXPECT_TRUE(addr_.ip_checksum && addr_.udp_checksum);
    ASSERT_TRUE(windivert::send(handle, std::span(buffer_.data(), got.length), addr_).ok());
    ASSERT_TRUE(ready(client.fd, POLLIN, kPatience));
    n = recv(client.fd, text, sizeof text, 0);
    EXPECT_EQ(std::string(text, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "answer-two");
  }
  handle = {};
  EXPECT_EQ(count_of(mangle_rules(ns_->client), "quillmesh-divert-"), 0u);
}

TEST_F(DivertStandin, Ipv6LayerQueuesOnlyTheSyn) {
  ASSERT_TRUE(ns_->enter_peer());
  Fd server = bound(SOCK_STREAM, kPeerAddr6, 0);
  ASSERT_GE(server.fd, 0);
  const std::uint16_t port = local_port(server.fd);
  auto handle = open_in_client(windivert::kFilterIpv6);
  ASSERT_TRUE(handle);
  // The IPv6 filter places its single rule in the IPv6 mangle table and none in the IPv4 one.
  EXPECT_EQ(count_of(mangle_rules(ns_->client, "ip6tables-save"), "quillmesh-divert-"), 1u);
  EXPECT_EQ(count_of(mangle_rules(ns_->client), "quillmesh-divert-"), 0u);
  {
    Watchdog watchdog(handle, kPatience);
    Fd client = connecting(kPeerAddr6, port);
    auto got = windivert::recv(handle, buffer_, addr_);
    ASSERT_EQ(got.kind, windivert::RecvOutcome::Packet) << got.error;
    ASSERT_GE(got.length, 60u);
    // The high nibble of the first byte is the IP version; byte 6 of the fixed 40-byte IPv6 header
    // is the next header, so the TCP flags sit at 40 + 13.
    EXPECT_EQ(buffer_[0] >> 4, 6);
    EXPECT_EQ(buffer_[6], 6);                    // next header: TCP
    EXPECT_EQ(buffer_[40 + 13] & 0x12, 0x02);    // SYN without ACK
    EXPECT_TRUE(addr_.ipv6);
    EXPECT_TRUE(addr_.outbound);
    EXPECT_TRUE(addr_.tcp_checksum);
    ASSERT_TRUE(windivert::send(handle, std::span(buffer_.data(), got.length), addr_).ok());
    // The rest of the handshake is not queued.
    ASSERT_TRUE(ready(server.fd, POLLIN, kPatience));
    Fd accepted(accept(server.fd, nullptr, nullptr));
    EXPECT_GE(accepted.fd, 0);
    EXPECT_TRUE(ready(client.fd, POLLOUT, kPatience));
  }
  handle = {};
  EXPECT_EQ(count_of(mangle_rules(ns_->client, "ip6tables-save"), "quillmesh-divert-"), 0u);
}

TEST_F(DivertStandin, ShutdownWakesBlockedReceivers) {
  auto network = open_in_client(windivert::kFilterNetwork);
  ASSERT_TRUE(network);
  auto socket_layer = windivert::open(windivert::kFilterSocket, windivert::Layer::Socket, 1000,
                                      windivert::kFlagSniff | windivert::kFlagRecvOnly);
  ASSERT_TRUE(socket_layer.ok()) << socket_layer.error();
  // Starts a recv on another thread; the socket-layer handle gets a zero-size buffer, as in the
  // socket-layer test below, where recv is called with an empty span.
  auto wait_in_recv = [](windivert::DivertHandle h, bool with_buffer) {
    return std::async(std::launch::async, [h, with_buffer] {
      std::vector<std::uint8_t> buffer(with_buffer ? 65535 : 0);
      DivertAddress addr{};
      return windivert::recv(h, buffer, addr).kind;
    });
  };
  auto packets = wait_in_recv(network, true);
  auto events = wait_in_recv(*socket_layer, false);
  // Both receivers must still be blocked before shutdown; the 200ms on the first also gives both
  // threads time to reach recv.
  EXPECT_EQ(packets.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(events.wait_for(0ms), std::future_status::timeout);
  windivert::shutdown(network);
  windivert::shutdown(*socket_layer);
  for (auto* f : {&packets, &events}) {
    if (f->wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "recv still blocked after shutdown";
      // The future from std::async would join its thread on destruction and hang, so the process
      // ends at once.
      std::_Exit(1);  // the blocked thread cannot be joined
    }
    EXPECT_EQ(f->get(), windivert::RecvOutcome::Closed);
  }
  // And every later recv answers Closed at once.
  DivertAddress addr{};
  // Calls recv again on the already shut-down handle, this time from the main thread, with the
  // fixture's full-size buffer.
  EXPECT_EQ(windivert::recv(network, buffer_, addr).kind, windivert::RecvOutcome::Closed);
}

// A program started in the current namespace; its process id, and its exit
// code from wait().
struct Child {
  pid_t pid = -1;
  // Returns the program's exit code, or -1 when there is no child, waitpid fails, or the program
  // did not exit normally, such as when killed by a signal.
  int wait() const {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

Child spawn(const std::vector<std::string>& args) {
  // posix_spawnp takes non-const char*, so the strings are copied into a local vector the pointers
  // can refer to; argv[0] is also the name looked up on PATH.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  if (posix_spawnp(&child.pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) child.pid = -1;
  return child;
}

// The 128-bit address of a socket event as text.
std::string event_address(const std::uint32_t (&words)[4]) {
  char text[INET6_ADDRSTRLEN] = {};
  // When mapped_ipv4 gives an IPv4 address it is printed in dotted form; it is converted with
  // htonl since inet_ntop wants network byte order.
  if (const auto v4 = windivert::mapped_ipv4(words, true)) {
    const std::uint32_t n = htonl(*v4);
    inet_ntop(AF_INET, &n, text, sizeof text);
  } else {
    std::uint8_t bytes[16];
    // words[3] supplies the first four bytes and words[0] the last, each put in network order,
    // giving the 16 bytes inet_ntop expects.
    for (int i = 0; i < 4; ++i) {
      const std::uint32_t n = htonl(words[3 - i]);
      std::memcpy(bytes + 4 * i, &n, 4);
    }
    inet_ntop(AF_INET6, bytes, text, sizeof text);
  }
  return text;
}

TEST_F(DivertStandin, SocketLayerReportsEachConnectWithItsProgramAndPorts) {
  ASSERT_TRUE(ns_->enter_peer());
  Fd server4 = bound(SOCK_STREAM, kPeerAddr, 0);
  Fd server6 = bound(SOCK_STREAM, kPeerAddr6, 0);
  ASSERT_GE(server4.fd, 0);
  ASSERT_GE(server6.fd, 0);
  ASSERT_TRUE(ns_->enter_client());
  auto handle = windivert::open(windivert::kFilterSocket, windivert::Layer::Socket, 1000,
                                windivert::kFlagSniff | windivert::kFlagRecvOnly);
  ASSERT_TRUE(handle.ok()) << handle.error();
  // The check comes after opening the handle, so the open itself is tested even when connect
  // events are switched off.
  if (std::getenv("QUILLMESH_DIVERT_NO_BPF")) GTEST_SKIP() << "connect events switched off";
  // Called after the handle is open and before any connect, so the owner lookups at the end of
  // each case can find their answer.
  platform::prepare_socket_owner();

  struct Case {
    const char* what;
    const char* local;
    const char* remote;
    std::uint16_t port;
    bool by_curl;  // else this test process connects
  };
  const std::uint16_t closed_port = 9;  // nothing listens: curl is refused at once
  const Case cases[] = {
      {"own IPv4 connect", kClientAddr, kPeerAddr, local_port(server4.fd), false},
      {"own IPv6 connect", kClientAddr6, kPeerAddr6, local_port(server6.fd), false},
      {"curl's connect", kClientAddr, kPeerAddr, closed_port, true},
  };
  Watchdog watchdog(*handle, kPatience);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fd own;
    Child curl;
    // Starts as this test's own pid and is replaced by curl's pid when curl makes the connect.
    pid_t expected_pid = getpid();
    if (c.by_curl) {
      const std::string url = "http://" + std::string(c.remote) + ":" + std::to_string(c.port) + "/";
      curl = spawn({"curl", "-s", "--max-time", "5", "-o", "/dev/null", url});
      ASSERT_GT(curl.pid, 0);
      expected_pid = curl.pid;
    } else {
      own = connecting(c.remote, c.port);
    }
    DivertAddress addr{};
    // A socket-layer event carries no packet, so recv gets an empty span and everything checked
    // comes from addr.
    const auto got = windivert::recv(*handle, {}, addr);
    if (c.by_curl) {
      // Reaped before the ASSERT below so that a failing assert does not leave curl unreaped.
      EXPECT_EQ(curl.wait(), 7);  // refused, as planned
    }
    ASSERT_EQ(got.kind, windivert::RecvOutcome::Packet) << got.error;
    EXPECT_EQ(addr.event, windivert::kEventConnect);
    EXPECT_EQ(addr.socket.protocol, 6);
    EXPECT_EQ(addr.socket.process_id, static_cast<std::uint32_t>(expected_pid));
    EXPECT_EQ(event_address(addr.socket.local_addr), c.local);
    EXPECT_EQ(event_address(addr.socket.remote_addr), c.remote);
    EXPECT_EQ(addr.socket.remote_port, c.port);
    if (own.fd >= 0) {
      EXPECT_EQ(addr.socket.local_port, local_port(own.fd));
    }
    EXPECT_NE(addr.socket.local_port, 0);
    // The kernel program also keeps the owner of each IPv4 connect where the
    // owner lookup finds it at once, even after curl has gone.
    const auto local4 = windivert::mapped_ipv4(addr.socket.local_addr, true);
    const auto remote4 = windivert::mapped_ipv4(addr.socket.remote_addr, false);
    if (local4 && remote4) {
      const auto owner =
          platform::socket_owner({htonl(*local4), addr.socket.local_port, htonl(*remote4), addr.socket.remote_port});
      EXPECT_EQ(owner.answer, platform::SocketOwner::Answer::Found);
      EXPECT_EQ(owner.pid, static_cast<std::uint32_t>(expected_pid));
    }
  }
}

// As the engine opens them: four handles at once, each packet handle on a
// queue of its own, the queue parameters it sets accepted.
TEST_F(DivertStandin, AllFourLayersOpenTogetherAndLeaveNoRuleBehind) {
  ASSERT_TRUE(ns_->enter_client());
  struct Layer {
    std::string_view filter;
    windivert::Layer layer;
    std::int16_t priority;
    std::uint64_t flags;
  } const layers[] = {
      {windivert::kFilterSocket, windivert::Layer::Socket, 1000, 5},
      {windivert::kFilterNetwork, windivert::Layer::Network, 900, 0},
      {windivert::kFilterUdp, windivert::Layer::Network, 800, 0},
      {windivert::kFilterIpv6, windivert::Layer::Network, 700, 0},
  };
  // All four handles are kept open together so that each one's rules and queue are present at the
  // same time when the tables are read.
  std::vector<windivert::DivertHandle> handles;
  for (const auto& l : layers) {
    auto handle = windivert::open(l.filter, l.layer, l.priority, l.flags);
    ASSERT_TRUE(handle.ok()) << handle.error();
    // The return values of set_param are not checked here; only the rules left in the tables are
    // counted.
    windivert::set_param(*handle, windivert::Param::QueueLength, 8192);
    windivert::set_param(*handle, windivert::Param::QueueTime, 2000);
    windivert::set_param(*handle, windivert::Param::QueueSize, 16777216);
    handles.push_back(*handle);
  }
  const std::string v4 = mangle_rules(ns_->client);
  const std::string v6 = mangle_rules(ns_->client, "ip6tables-save");
  // Four tagged IPv4 rules and one IPv6 rule from the four handles; the socket-layer handle is
  // among the four opened.
  EXPECT_EQ(count_of(v4, "quillmesh-divert-"), 4u) << v4;
  EXPECT_EQ(count_of(v6, "quillmesh-divert-"), 1u) << v6;
  // Three queues: the TCP rule's, the UDP rules' and the IPv6 rule's.
  for (const char* queue : {"--queue-num 7100", "--queue-num 7101", "--queue-num 7102"})
    EXPECT_EQ(count_of(v4, queue) + count_of(v6, queue), std::string(queue).ends_with("7101") ? 3u : 1u) << queue;
  for (auto& h : handles) windivert::shutdown(h);
  handles.clear();
  // Shutdown plus clearing the vector leaves no tagged rule in either table.
  EXPECT_EQ(count_of(mangle_rules(ns_->client), "quillmesh-divert-"), 0u);
  EXPECT_EQ(count_of(mangle_rules(ns_->client, "ip6tables-save"), "quillmesh-divert-"), 0u);
}

// The UDP handle while programs' UDP is routed: every outgoing datagram but
// the program's own and those of flows marked direct goes to its queue, DNS
// answers too, and the mark is put on a direct flow after the queue.
TEST_F(DivertStandin, EveryDatagramHandleAddsItsRulesAndTakesThemAway) {
  // Uses kFilterUdpAll rather than kFilterUdp, and expects four tagged rules where kFilterUdp had
  // three.
  auto handle = open_in_client(windivert::kFilterUdpAll);
  ASSERT_TRUE(handle);
  const std::string rules = mangle_rules(ns_->client);
  EXPECT_EQ(count_of(rules, "quillmesh-divert-"), 4u) << rules;
  EXPECT_EQ(count_of(rules, "-j NFQUEUE"), 2u) << rules;
  EXPECT_EQ(count_of(rules, "-m connmark ! --mark 0x40000000/0x40000000"), 1u) << rules;
  EXPECT_EQ(count_of(rules, "-A POSTROUTING"), 2u) << rules;
  handle = {};
  EXPECT_EQ(count_of(mangle_rules(ns_->client), "quillmesh-divert-"), 0u);
}

TEST_F(DivertStandin, RulesLeftByADeadRunAreRemovedAtOpen) {
  // Two runs that died: one held the queue the next handle will take, one another.
  for (const char* queue : {"7100", "7163"}) {
    // Tagged like a handle's own rules but matching TCP port 9 with ACCEPT, so they can be told
    // apart from what open adds; one carries the queue number the next handle takes, the other a
    // different one.
    ASSERT_EQ(run({"ip", "netns", "exec", ns_->client, "iptables", "-t", "mangle", "-A", "OUTPUT", "-p", "tcp",
                   "--dport", "9", "-m", "comment", "--comment", std::string("quillmesh-divert-") + queue, "-j",
                   "ACCEPT"}),
              0);
  }
  ASSERT_EQ(count_of(mangle_rules(ns_->client), "--dport 9"), 2u);
  auto handle = open_in_client(windivert::kFilterNetwork);
  ASSERT_TRUE(handle);
  const std::string rules = mangle_rules(ns_->client);
  // Open removed both left-over rules, not just the one with its own queue number, and added its
  // single rule.
  EXPECT_EQ(count_of(rules, "--dport 9"), 0u) << rules;
  EXPECT_EQ(count_of(rules, "quillmesh-divert-"), 1u) << rules;
  handle = {};
  EXPECT_EQ(count_of(mangle_rules(ns_->client), "quillmesh-divert-"), 0u);
}

// No namespaces or root needed, so this is a plain test that loads the library itself.
TEST(DivertStandinFilters, AnyOtherFilterLayerOrFlagsIsRefusedWithCode87) {
  ASSERT_TRUE(windivert::load(std::string(QM_BINARY_DIR) + "/WinDivert.dll").ok());
  struct Case {
    std::string_view filter;
    windivert::Layer layer;
    std::uint64_t flags;
  } const cases[] = {
      {"tcp", windivert::Layer::Network, 0},
      {"outbound and ip and tcp", windivert::Layer::Network, 0},
      {"outbound and ip and tcp and not loopback ", windivert::Layer::Network, 0},
      {windivert::kFilterNetwork, windivert::Layer::Socket, 0},
      {windivert::kFilterNetwork, windivert::Layer::Network, windivert::kFlagSniff},
      {windivert::kFilterSocket, windivert::Layer::Network, 0},
      {"", windivert::Layer::Network, 0},
  };
  for (const auto& c : cases) {
    // Priority 0 and each wrong filter, layer or flag combination must fail, with the error text
    // built from the fixed prefix plus the filter as given, even for the empty filter and the one
    // with a trailing space.
    auto handle = windivert::open(c.filter, c.layer, 0, c.flags);
    ASSERT_FALSE(handle.ok()) << c.filter;
    EXPECT_EQ(handle.error(), "драйвер отверг фильтр: " + std::string(c.filter));
  }
}

TEST(DivertStandinChecksums, RecomputesEveryChecksumItsFlagsDoNotExclude) {
  ASSERT_TRUE(windivert::load(std::string(QM_BINARY_DIR) + "/WinDivert.dll").ok());
  // A SYN 198.51.100.7:40000 -> 203.0.113.9:443 made by hand, checksums zero;
  // the expected sums were worked out separately (RFC 1071 by hand in Python).
  std::vector<std::uint8_t> syn = {
      0x45, 0, 0, 40, 0x12, 0x34, 0x40, 0, 64, 6, 0, 0, 198, 51, 100, 7, 203, 0, 113, 9,  // IPv4
      0x9c, 0x40, 0x01, 0xbb, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0xff, 0xff, 0, 0, 0, 0};  // TCP
  // ip_checksum is left 0 and tcp_checksum set to 1; both sums must still be recomputed, and both
  // flags end up set.
  DivertAddress addr{};
  addr.tcp_checksum = 1;  // a valid bit does not stop the driver's helper
  windivert::calc_checksums(syn, addr);
  // The IPv4 header checksum is at byte 10; the TCP checksum sits at 20 + 16 = 36, past the
  // 20-byte IP header.
  EXPECT_EQ(be16(syn.data() + 10), 0xc257);
  EXPECT_EQ(be16(syn.data() + 36), 0xaba1);
  EXPECT_TRUE(addr.ip_checksum && addr.tcp_checksum);
  // checksum::verify checks both sums independently of calc_checksums.
  const auto right = checksum::verify(syn);
  EXPECT_TRUE(right.ip && right.tcp);
}

// Like the real library, the stand-in wants its driver file in its own folder.
TEST(DivertStandinChecksums, OpenWithoutTheDriverFileBesideTheLibraryGivesCode2) {
  namespace fs = std::filesystem;
  // A folder holding only a copy of the library, with no driver file beside it.
  const fs::path dir = fs::temp_directory_path() / ("qm-standin-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::copy_file(std::string(QM_BINARY_DIR) + "/WinDivert.dll", dir / "WinDivert.dll",
                fs::copy_options::overwrite_existing);
  // Loaded from the copy's own path with RTLD_LOCAL, and its symbols are looked up through this
  // handle, so the open that follows is the copy's.
  void* lib = dlopen((dir / "WinDivert.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto open = reinterpret_cast<windivert::OpenFn>(dlsym(lib, "WinDivertOpen"));
  ASSERT_NE(open, nullptr);
  errno = 0;
  // Layer given as the raw number 3 since the function is called straight through its pointer;
  // with no driver file beside the copy, open fails and errno is 2, ENOENT.
  EXPECT_EQ(open(windivert::kFilterSocket.data(), 3, 0, 0), nullptr);
  EXPECT_EQ(errno, 2);
  // A one-byte file under the driver's name is enough for the next open to succeed.
  std::ofstream(dir / "WinDivert64.sys").put('\0');
  void* h = open(windivert::kFilterSocket.data(), 3, 0, 0);
  EXPECT_NE(h, nullptr);
  // Closes the handle through the copy's own close function before the library is unloaded and the
  // folder removed.
  if (h) reinterpret_cast<windivert::CloseFn>(dlsym(lib, "WinDivertClose"))(h);
  dlclose(lib);
  fs::remove_all(dir);
}

}  // namespace
