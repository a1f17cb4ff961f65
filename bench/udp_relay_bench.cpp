// UDP through the relay on loopback: round-trip time of a small datagram
// (p50/p99, and what the relay adds to the direct path) and the goodput of a
// stream of 1200-byte datagrams echoed back (a window of 64 in flight), side
// by side for the program talking straight to the echo server, the relay's
// direct route, SOCKS5 through danted and Trojan through Debian's trojan
// server; and the program talking SOCKS5 UDP to danted itself, no relay, to
// show what of the SOCKS5 row is danted's own. The relay runs in this process
// on a thread of its own, as in the program.
//
//   bench_udp_relay            everything (under a minute)
//   bench_udp_relay direct     the straight path and the rows whose name holds
//                              the word (direct, SOCKS5, danted, Trojan)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "../tests/support/peers.h"
#include "../tests/support/test_pki.h"
#include "relay.h"
#include "state.h"
#include "trust.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kLoopback = 0x7F000001;
constexpr int kPings = 3000;
constexpr std::size_t kPingSize = 64;
constexpr int kStream = 30000;
constexpr std::size_t kStreamSize = 1200;
constexpr int kWindow = 64;
constexpr const char* kPassword = "udp bench tunnel password";

class Client {
 public:
  Client() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(kLoopback);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t len = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    port_ = ntohs(local.sin_port);
  }
  ~Client() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  void aim(std::uint16_t to) {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(kLoopback);
    remote.sin_port = htons(to);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
  }
  // Every datagram goes with this header in front (a SOCKS5 UDP request),
  // and each answer comes with one of the same size, not counted.
  void frame(std::string header) { header_ = std::move(header); }
  bool send(const std::string& d) {
    const std::string framed = header_ + d;
    return ::send(fd_, framed.data(), framed.size(), 0) == static_cast<ssize_t>(framed.size());
  }
  // Bytes of the next datagram, or -1 within `limit_ms`.
  long receive(int limit_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) <= 0) return -1;
    const long n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
    return n < 0 ? n : std::max(0L, n - static_cast<long>(header_.size()));
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string header_;
  std::vector<char> buffer_ = std::vector<char>(65536);
};

// The SOCKS5 address form of 127.0.0.1:port.
std::string loopback_address(std::uint16_t port) {
  return std::string{'\x01', '\x7f', '\0', '\0', '\x01', static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

// The client's own UDP association with danted (no login): the control
// connection, kept open while it is used, and the port danted relays on.
struct Association {
  int control = -1;
  std::uint16_t relay_port = 0;
  ~Association() {
    if (control >= 0) ::close(control);
  }
};

std::optional<std::uint16_t> associate(Association& a, std::uint16_t proxy_port, std::uint16_t client_port) {
  a.control = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in proxy{};
  proxy.sin_family = AF_INET;
  proxy.sin_addr.s_addr = htonl(kLoopback);
  proxy.sin_port = htons(proxy_port);
  if (::connect(a.control, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0) return std::nullopt;
  const auto exchange = [&](const std::string& out, std::size_t answer) -> std::optional<std::string> {
    if (::send(a.control, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) return std::nullopt;
    std::string in(answer, '\0');
    for (std::size_t have = 0; have < answer;) {
      const ssize_t n = ::recv(a.control, in.data() + have, answer - have, 0);
      if (n <= 0) return std::nullopt;
      have += static_cast<std::size_t>(n);
    }
    return in;
  };
  const auto greeting = exchange(std::string{'\x05', '\x01', '\0'}, 2);
  if (!greeting || (*greeting)[1] != 0) return std::nullopt;
  const auto reply = exchange(std::string{'\x05', '\x03', '\0'} + loopback_address(client_port), 10);
  if (!reply || (*reply)[1] != 0 || (*reply)[3] != 1) return std::nullopt;
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>((*reply)[8]) << 8 | static_cast<std::uint8_t>((*reply)[9]));
}

struct Figures {
  double p50_us = 0, p99_us = 0, mb_s = 0;
  double cpu_us = 0;  // this process's processor time per streamed datagram
  int lost = 0;
};

// Processor time of this whole process (client, echo server, relay), which
// the other programs on a shared machine do not change much.
double process_cpu_us() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

Figures measure(Client& c) {
  Figures f;
  const std::string ping(kPingSize, 'p');
  for (int i = 0; i < 50; ++i) {  // warm: the flow and its leg open
    c.send(ping);
    c.receive(2000);
  }
  std::vector<double> rtts;
  for (int i = 0; i < kPings; ++i) {
    const auto start = Clock::now();
    c.send(ping);
    if (c.receive(1000) < 0) {
      ++f.lost;
      continue;
    }
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(rtts.begin(), rtts.end());
  if (!rtts.empty()) {
    f.p50_us = rtts[rtts.size() / 2];
    f.p99_us = rtts[rtts.size() * 99 / 100];
  }
  const std::string chunk(kStreamSize, 's');
  int sent = 0, outstanding = 0;
  std::uint64_t back = 0;
  const double cpu_start = process_cpu_us();
  const auto start = Clock::now();
  while (sent < kStream || outstanding > 0) {
    while (sent < kStream && outstanding < kWindow) {
      c.send(chunk);
      ++sent;
      ++outstanding;
    }
    const long n = c.receive(200);
    if (n < 0) {  // the rest of the window is lost
      f.lost += outstanding;
      outstanding = 0;
      continue;
    }
    back += static_cast<std::uint64_t>(n);
    --outstanding;
  }
  f.mb_s = static_cast<double>(back) / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
  f.cpu_us = (process_cpu_us() - cpu_start) / kStream;
  return f;
}

Config config_for(std::uint16_t echo_port, Action action) {
  Config c;
  c.default_action = Action::block;
  c.proxy.host = "127.0.0.1";
  Rule r;
  r.name = "bench";
  r.action = action;
  r.match.port = {echo_port};
  c.rules = {r};
  return c;
}

// A relay of its own for one path, the client's table entry filed.
Figures through_relay(Config config, std::uint16_t proxy_port, std::uint16_t echo_port, bool with_name) {
  auto state = SharedState::create(std::move(config));
  state->set_outbound_alive(true);
  state->switch_proxy_port(proxy_port);
  peers::Background relay(1);  // the program's datagram thread
  asio::ip::udp::socket socket(relay.io(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = socket.local_endpoint().port();
  relay::serve_udp(state, std::move(socket));
  Client c;
  NatEntry e;
  e.process = "bench.exe";
  e.dest_addr = htonl(kLoopback);
  e.dest_port = echo_port;
  if (with_name) e.host = "bench.test";  // the rules are asked again: the direct route
  state->udp_nat.insert(c.port(), e);
  c.aim(port);
  auto f = measure(c);
  if (state->dropped_datagrams()) f.lost += static_cast<int>(state->dropped_datagrams());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const auto wanted = [&](std::string_view row) { return row.find(only) != std::string_view::npos; };
  static const test_pki::Authority authority("Quillmesh UDP bench CA");
  if (!trust::add_test_authority(authority.pem())) return 1;
  peers::Background echo_io(1);
  const auto echo_port = peers::start_udp_echo(echo_io.io(), std::make_shared<peers::Tally>());
  const auto fallback = peers::start_silent(echo_io.io(), std::make_shared<peers::Tally>());

  std::vector<std::pair<std::string, Figures>> rows;
  {
    Client c;
    c.aim(echo_port);
    rows.emplace_back("straight to the echo server", measure(c));
  }
  if (wanted("relay, direct route"))
    rows.emplace_back("relay, direct route", through_relay(config_for(echo_port, Action::direct), 0, echo_port, true));
  if (wanted("relay, SOCKS5 (danted)") || wanted("danted alone, no relay")) {
    peers::Dante dante;
    if (!dante.running()) {
      std::fprintf(stderr, "danted did not start\n%s", dante.log().c_str());
      return 1;
    }
    if (wanted("relay, SOCKS5 (danted)"))
      rows.emplace_back("relay, SOCKS5 (danted)",
                        through_relay(config_for(echo_port, Action::proxy), dante.port(), echo_port, false));
    Client c;
    Association association;
    const auto relay_port = associate(association, dante.port(), c.port());
    if (!relay_port) {
      std::fprintf(stderr, "danted refused the association\n%s", dante.log().c_str());
      return 1;
    }
    c.aim(*relay_port);
    c.frame(std::string{'\0', '\0', '\0'} + loopback_address(echo_port));
    if (wanted("danted alone, no relay")) rows.emplace_back("danted alone, no relay", measure(c));
  }
  if (wanted("relay, Trojan (trojan server)")) {
    const auto cert = authority.issue({"IP:127.0.0.1"});
    peers::TrojanServer tunnel(cert.cert, cert.key, kPassword, fallback);
    if (!tunnel.running()) {
      std::fprintf(stderr, "trojan did not start\n%s", tunnel.log().c_str());
      return 1;
    }
    Config config = config_for(echo_port, Action::proxy);
    config.outbound = OutboundKind::trojan;
    config.trojan.server = "127.0.0.1";
    config.trojan.port = tunnel.port();
    config.trojan.password = kPassword;
    rows.emplace_back("relay, Trojan (trojan server)", through_relay(config, 0, echo_port, false));
  }

  const Figures& direct = rows.front().second;
  std::printf("\nUDP on loopback: %d round trips of %zu bytes, then %d datagrams of %zu bytes echoed (%d in flight)\n",
              kPings, kPingSize, kStream, kStreamSize, kWindow);
  std::printf("%-32s%10s%10s%14s%14s%14s%10s%8s\n", "", "p50 us", "p99 us", "added p50 us", "added p99 us", "MB/s",
              "cpu us", "lost");
  for (const auto& [name, f] : rows) {
    std::printf("%-32s%10.1f%10.1f%14.1f%14.1f%14s%10.1f%8d\n", name.c_str(), f.p50_us, f.p99_us,
                f.p50_us - direct.p50_us, f.p99_us - direct.p99_us,
                fmt::format("{:.1f} ({:.0f}%)", f.mb_s, 100 * f.mb_s / direct.mb_s).c_str(), f.cpu_us, f.lost);
  }
  std::printf("cpu us: this process's processor time per streamed datagram (client and echo server included;\n"
              "danted and trojan are other processes)\n");
  return 0;
}
