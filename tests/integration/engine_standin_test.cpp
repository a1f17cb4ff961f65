// The engine over the Linux packet driver stand-in, in two network namespaces
// made here: a connection the rules send to the proxy arrives at a local
// listener standing in for the relay, with the real server's address and the
// client's port as its peer; a direct one reaches the server; a blocked one
// gets no answer; a DNS query of a proxied name is answered locally. The
// same for programs' UDP: a proxied flow reaches a UDP socket at the relay's
// port and its answer comes back from the real destination; a blocked one
// is dropped; a direct one is untouched and leaves the queue after its first
// datagram.
// Needs root; skipped otherwise.

#include "engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/netns.h"

namespace {

using namespace std::chrono_literals;
using netns::kClientAddr;
using netns::kPeerAddr;

constexpr auto kPatience = 10s;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

sockaddr_in address(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

Fd bound(int type, const char* ip, std::uint16_t port) {
  const auto a = address(ip, port);
  Fd s(socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int on = 1;
  setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Fd{};
  if (type == SOCK_STREAM && listen(s.fd, 8) != 0) return Fd{};
  return s;
}

Fd connecting(const char* ip, std::uint16_t port) {
  const auto a = address(ip, port);
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  return s;
}

bool ready(int fd, short events, std::chrono::milliseconds wait) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, static_cast<int>(wait.count())) == 1 && (p.revents & events);
}

// The next connection the relay's listening socket gets within kPatience,
// with the address it came from; fd -1 when none came.
Fd accept_at_relay(int relay_fd, sockaddr_in& peer) {
  if (!ready(relay_fd, POLLIN, kPatience)) return Fd(-1);
  socklen_t len = sizeof peer;
  return Fd(accept(relay_fd, reinterpret_cast<sockaddr*>(&peer), &len));
}

bool connected(int fd, std::chrono::milliseconds wait) {
  if (!ready(fd, POLLOUT, wait)) return false;
  int err = -1;
  socklen_t len = sizeof err;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

std::string read_some(int fd) {
  if (!ready(fd, POLLIN, kPatience)) return {};
  char text[64];
  const ssize_t n = read(fd, text, sizeof text);
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

Rule rule(std::string name, Action action, Match match) {
  Rule r;
  r.name = std::move(name);
  r.action = action;
  r.match = std::move(match);
  return r;
}

class EngineStandin : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto loaded = windivert::load(std::string(QM_BINARY_DIR) + "/WinDivert.dll");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, iptables, NFQUEUE)";
    ns_ = std::make_unique<netns::Namespaces>("qmeng");
    ASSERT_EQ(ns_->error, "");
    Config c;
    c.default_action = Action::direct;
    c.rules = {
        rule("proxied-site", Action::proxy, Match{{}, {"www.example.test"}, {}, {}}),
        rule("peer-alt", Action::proxy, Match{{}, {}, {kPeerAddr}, {8443}}),
        rule("blocked", Action::block, Match{{}, {}, {}, {9999}}),
    };
    state_ = SharedState::create(c);
    // The test process plays the client program; the engine must not take it
    // for the router itself.
    state_->set_program_pid(1);
  }

  void TearDown() override {
    engine::stop(engine_);
    ns_.reset();
  }

  void start(std::uint16_t relay_port) {
    ASSERT_TRUE(ns_->enter_client());
    auto started = engine::start(state_, relay_port);
    ASSERT_TRUE(started.ok()) << started.error();
    engine_ = std::move(*started);
  }

  std::unique_ptr<netns::Namespaces> ns_;
  std::shared_ptr<SharedState> state_;
  engine::Interceptor engine_;
};

TEST_F(EngineStandin, ConnectionsGoToTheRelayDirectOrNowhereAsTheRulesSay) {
  ASSERT_TRUE(ns_->enter_peer());
  Fd server = bound(SOCK_STREAM, kPeerAddr, 0);
  ASSERT_GE(server.fd, 0);
  const std::uint16_t server_port = local_port(server.fd);
  ASSERT_TRUE(ns_->enter_client());
  Fd relay = bound(SOCK_STREAM, "0.0.0.0", 0);
  ASSERT_GE(relay.fd, 0);
  const std::uint16_t relay_port = local_port(relay.fd);
  start(relay_port);

  // Proxied: the relay accepts it as if from the real server, at the client's port.
  Fd client = connecting(kPeerAddr, 8443);
  const std::uint16_t client_port = local_port(client.fd);
  sockaddr_in peer{};
  Fd accepted = accept_at_relay(relay.fd, peer);
  ASSERT_GE(accepted.fd, 0) << "nothing arrived at the relay";
  char seen[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, seen, sizeof seen);
  EXPECT_EQ(std::string(seen), kPeerAddr);
  EXPECT_EQ(ntohs(peer.sin_port), client_port);
  ASSERT_TRUE(connected(client.fd, kPatience));
  ASSERT_EQ(write(client.fd, "hello", 5), 5);
  EXPECT_EQ(read_some(accepted.fd), "hello");
  ASSERT_EQ(write(accepted.fd, "world", 5), 5);
  EXPECT_EQ(read_some(client.fd), "world");
  const auto entry = state_->nat.get(client_port);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->dest_port, 8443);
  EXPECT_EQ(entry->pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(entry->verdict, NatVerdict::Redirect);
  EXPECT_GE(state_->rewritten_packets(), 4u);

  // Direct: untouched, it reaches the server.
  Fd direct = connecting(kPeerAddr, server_port);
  ASSERT_TRUE(connected(direct.fd, kPatience));
  ASSERT_TRUE(ready(server.fd, POLLIN, kPatience));
  Fd at_server(accept(server.fd, nullptr, nullptr));
  ASSERT_GE(at_server.fd, 0);
  ASSERT_EQ(write(direct.fd, "ping", 4), 4);
  EXPECT_EQ(read_some(at_server.fd), "ping");
  EXPECT_FALSE(state_->nat.get(local_port(direct.fd)));

  // Blocked: its SYNs are dropped, so not even the peer's refusal comes back.
  Fd blocked = connecting(kPeerAddr, 9999);
  EXPECT_FALSE(ready(blocked.fd, POLLOUT, 1500ms));
  const auto block_entry = state_->nat.get(local_port(blocked.fd));
  ASSERT_TRUE(block_entry);
  EXPECT_EQ(block_entry->verdict, NatVerdict::Block);
  EXPECT_FALSE(ready(relay.fd, POLLIN, 0ms));
}

// Without connect events (the kernel program switched off, as where BPF
// cannot load) the owner of a SYN is found through the socket diagnostics.
// The peer drops the SYNs, so they are sent again until the relay takes
// one: a first SYN that comes before the socket index knows its socket
// passes undecided.
TEST_F(EngineStandin, WithoutConnectEventsSocketDiagnosticsFindTheProgram) {
  ASSERT_EQ(netns::run({"ip", "netns", "exec", ns_->peer, "iptables", "-A", "INPUT", "-p", "tcp", "--dport", "8443",
                        "-j", "DROP"}),
            0);
  ASSERT_TRUE(ns_->enter_client());
  Fd relay = bound(SOCK_STREAM, "0.0.0.0", 0);
  ASSERT_GE(relay.fd, 0);
  setenv("QUILLMESH_DIVERT_NO_BPF", "1", 1);
  start(local_port(relay.fd));
  unsetenv("QUILLMESH_DIVERT_NO_BPF");

  Fd client = connecting(kPeerAddr, 8443);
  const std::uint16_t client_port = local_port(client.fd);
  sockaddr_in peer{};
  Fd accepted = accept_at_relay(relay.fd, peer);
  ASSERT_GE(accepted.fd, 0) << "nothing arrived at the relay";
  EXPECT_EQ(ntohs(peer.sin_port), client_port);
  const auto entry = state_->nat.get(client_port);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(state_->connection_events(), 0u);
}

TEST_F(EngineStandin, DnsQueryOfAProxiedNameIsAnsweredWithoutReachingTheServer) {
  ASSERT_TRUE(ns_->enter_peer());
  Fd dns_server = bound(SOCK_DGRAM, kPeerAddr, 53);
  ASSERT_GE(dns_server.fd, 0);
  start(34567);

  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/fixtures/dns_query_a.bin", std::ios::binary);
  const std::vector<char> query(std::istreambuf_iterator<char>(in), {});
  ASSERT_FALSE(query.empty());
  Fd client(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const auto server = address(kPeerAddr, 53);
  ASSERT_EQ(sendto(client.fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&server),
                   sizeof server),
            static_cast<ssize_t>(query.size()));
  ASSERT_TRUE(ready(client.fd, POLLIN, kPatience)) << "no answer";
  std::uint8_t answer[512];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  const ssize_t n = recvfrom(client.fd, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  ASSERT_EQ(n, static_cast<ssize_t>(query.size() + 16));
  EXPECT_EQ(ntohs(from.sin_port), 53);
  EXPECT_EQ(std::vector<std::uint8_t>(answer + n - 4, answer + n), (std::vector<std::uint8_t>{198, 18, 0, 2}));
  EXPECT_EQ(state_->substitutes.name_for(address("198.18.0.2", 0).sin_addr.s_addr), "www.example.test");
  EXPECT_FALSE(ready(dns_server.fd, POLLIN, 0ms));
}

// The packets the queue rule for every outgoing datagram has taken so far
// (its counter in the mangle table of the calling thread's namespace).
long queued_udp_packets() {
  FILE* out = popen("iptables -w 10 -t mangle -nvxL OUTPUT 2>/dev/null", "r");
  if (!out) return -1;
  long count = -1;
  char line[512];
  while (fgets(line, sizeof line, out)) {
    const std::string text(line);
    if (text.find("NFQUEUE") != std::string::npos && text.find("connmark") != std::string::npos)
      count = std::strtol(line, nullptr, 10);
  }
  pclose(out);
  return count;
}

struct Datagram {
  std::string text;
  sockaddr_in from{};
};

std::optional<Datagram> receive(int fd, std::chrono::milliseconds wait = kPatience) {
  if (!ready(fd, POLLIN, wait)) return std::nullopt;
  char buffer[2048];
  Datagram d;
  socklen_t len = sizeof d.from;
  const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&d.from), &len);
  if (n < 0) return std::nullopt;
  d.text.assign(buffer, static_cast<std::size_t>(n));
  return d;
}

bool send_to(int fd, const std::string& text, const sockaddr_in& to) {
  return sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(text.size());
}

std::string dotted(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

TEST_F(EngineStandin, UdpFlowsGoToTheRelayDirectOrNowhereAsTheRulesSay) {
  ASSERT_TRUE(ns_->enter_peer());
  Fd server = bound(SOCK_DGRAM, kPeerAddr, 0);
  ASSERT_GE(server.fd, 0);
  const std::uint16_t server_port = local_port(server.fd);
  Fd blocked_server = bound(SOCK_DGRAM, kPeerAddr, 9999);
  ASSERT_GE(blocked_server.fd, 0);
  ASSERT_TRUE(ns_->enter_client());
  // The relay's UDP socket: every address, the relay's port number.
  Fd relay_tcp = bound(SOCK_STREAM, "0.0.0.0", 0);
  ASSERT_GE(relay_tcp.fd, 0);
  const std::uint16_t relay_port = local_port(relay_tcp.fd);
  Fd relay = bound(SOCK_DGRAM, "0.0.0.0", relay_port);
  ASSERT_GE(relay.fd, 0);
  start(relay_port);

  // Proxied, from an unconnected socket (sendto) and from a connected one:
  // the relay gets each datagram from the real destination's address at the
  // program's port, and its answer reaches the program from the destination.
  for (const bool connected_socket : {false, true}) {
    SCOPED_TRACE(connected_socket ? "connected socket" : "sendto");
    Fd program(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const auto destination = address(kPeerAddr, 8443);
    if (connected_socket) {
      ASSERT_EQ(connect(program.fd, reinterpret_cast<const sockaddr*>(&destination), sizeof destination), 0);
      ASSERT_EQ(send(program.fd, "hello", 5, 0), 5);
    } else {
      ASSERT_TRUE(send_to(program.fd, "hello", destination));
    }
    const std::uint16_t program_port = local_port(program.fd);
    const auto at_relay = receive(relay.fd);
    ASSERT_TRUE(at_relay) << "nothing arrived at the relay";
    EXPECT_EQ(at_relay->text, "hello");
    EXPECT_EQ(dotted(at_relay->from), kPeerAddr);
    EXPECT_EQ(ntohs(at_relay->from.sin_port), program_port);
    const auto entry = state_->udp_nat.get(program_port);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->dest_port, 8443);
    EXPECT_EQ(entry->dest_addr, destination.sin_addr.s_addr);
    EXPECT_EQ(entry->pid, static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(entry->verdict, NatVerdict::Redirect);

    ASSERT_TRUE(send_to(relay.fd, "world", at_relay->from));
    const auto answer = receive(program.fd);
    ASSERT_TRUE(answer) << "the relay's answer did not come back";
    EXPECT_EQ(answer->text, "world");
    EXPECT_EQ(dotted(answer->from), kPeerAddr);
    EXPECT_EQ(ntohs(answer->from.sin_port), 8443);
    // Datagrams keep their boundaries and the flow goes on.
    ASSERT_TRUE(connected_socket ? send(program.fd, "again", 5, 0) == 5 : send_to(program.fd, "again", destination));
    const auto second = receive(relay.fd);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->text, "again");
  }
  EXPECT_FALSE(ready(server.fd, POLLIN, 0ms));

  // Blocked: dropped, the server never sees it.
  Fd blocked(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(send_to(blocked.fd, "nope", address(kPeerAddr, 9999)));
  ASSERT_TRUE(send_to(blocked.fd, "nope", address(kPeerAddr, 9999)));
  EXPECT_FALSE(receive(blocked_server.fd, 1500ms));
  const auto block_entry = state_->udp_nat.get(local_port(blocked.fd));
  ASSERT_TRUE(block_entry);
  EXPECT_EQ(block_entry->verdict, NatVerdict::Block);
  EXPECT_FALSE(ready(relay.fd, POLLIN, 0ms));

  // Direct: untouched both ways; after its first datagram the flow passes the
  // queue by.
  Fd direct(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const long queued_before = queued_udp_packets();
  ASSERT_GE(queued_before, 0);
  constexpr int kDatagrams = 5;
  for (int i = 0; i < kDatagrams; ++i) {
    const std::string text = "ping" + std::to_string(i);
    ASSERT_TRUE(send_to(direct.fd, text, address(kPeerAddr, server_port)));
    const auto at_server = receive(server.fd);
    ASSERT_TRUE(at_server) << "datagram " << i << " did not reach the server";
    EXPECT_EQ(at_server->text, text);
    EXPECT_EQ(dotted(at_server->from), netns::kClientAddr);
    EXPECT_EQ(ntohs(at_server->from.sin_port), local_port(direct.fd));
    ASSERT_TRUE(send_to(server.fd, "pong", at_server->from));
    const auto answer = receive(direct.fd);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text, "pong");
  }
  EXPECT_FALSE(state_->udp_nat.get(local_port(direct.fd)));
  EXPECT_EQ(queued_udp_packets() - queued_before, 1) << "a direct flow's datagrams stay in the queue";
  EXPECT_FALSE(ready(relay.fd, POLLIN, 0ms));
}

// The kernel names a UDP sender before its datagram leaves, so a browser's
// QUIC is dropped here as on Windows, from the first datagram on, whether
// its socket sends to an address or was connected before it had a port.
TEST_F(EngineStandin, QuicOfABrowserIsDropped) {
  state_->update_config([](Config& c) {
    c.route_browsers = true;
    c.block_quic_for_proxied = true;
    c.browser_processes = {"engine_standin_test"};
  });
  ASSERT_TRUE(ns_->enter_peer());
  Fd server = bound(SOCK_DGRAM, kPeerAddr, 443);
  ASSERT_GE(server.fd, 0);
  start(34567);

  for (const bool connected_socket : {false, true}) {
    SCOPED_TRACE(connected_socket ? "connected socket" : "sendto");
    Fd browser(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const auto destination = address(kPeerAddr, 443);
    if (connected_socket)
      ASSERT_EQ(connect(browser.fd, reinterpret_cast<const sockaddr*>(&destination), sizeof destination), 0);
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(connected_socket ? send(browser.fd, "quic", 4, 0) == 4 : send_to(browser.fd, "quic", destination));
    EXPECT_FALSE(receive(server.fd, 1000ms)) << "a browser's QUIC reached the server";
    EXPECT_TRUE(state_->quic_marked(local_port(browser.fd)));
  }
  // Another program's QUIC goes on.
  state_->update_config([](Config& c) { c.browser_processes = {"firefox"}; });
  Fd other(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(send_to(other.fd, "quic", address(kPeerAddr, 443)));
  EXPECT_TRUE(receive(server.fd));
}

}  // namespace
