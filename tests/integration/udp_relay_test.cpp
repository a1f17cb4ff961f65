// The relay's UDP side against real peers on loopback. Each case sends from a
// client socket whose port has the UDP table entry the capture would have
// filed, to the relay's UDP socket, and reads the answers, the journal record
// and the log lines. Flows age out after a short idle limit given to the
// relay instead of the real 120 s. VLESS goes the way it does at run time:
// the supervisor starts our helper stand-in, whose VLESS connections pass
// the program's forwarder on their way to Debian's v2ray.

#include "relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/peers.h"
#include "../support/test_bytes.h"
#include "../support/test_pki.h"
#include "helper.h"
#include "state.h"
#include "trust.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint32_t kLoopback = 0x7F000001;
constexpr const char* kTunnelPassword = "udp relay test tunnel password";
constexpr const char* kProcess = "caller.exe";
constexpr const char* kVlessUser = "5b0c1a2e-3d4f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr auto kIdle = 400ms;

// The program's UDP socket on 127.0.0.1; every wait is bounded.
class UdpClient {
 public:
  UdpClient() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(kLoopback);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t len = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    port_ = ntohs(local.sin_port);
  }
  ~UdpClient() { ::close(fd_); }
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  std::uint16_t port() const { return port_; }

  bool send(std::uint16_t to, std::string_view data) {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(kLoopback);
    remote.sin_port = htons(to);
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&remote), sizeof remote) ==
           static_cast<ssize_t>(data.size());
  }

  // The next datagram, or nothing within `limit`.
  std::optional<std::string> receive(std::chrono::milliseconds limit = 5s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    std::string buffer(65536, '\0');
    const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class LogCapture {
 public:
  LogCapture() { testing::internal::CaptureStdout(); }
  ~LogCapture() {
    if (!taken_) testing::internal::GetCapturedStdout();
  }
  std::vector<std::string> lines() {
    taken_ = true;
    std::istringstream in(testing::internal::GetCapturedStdout());
    static const std::regex prefix("^[0-2][0-9]:[0-5][0-9]:[0-5][0-9] ");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (std::regex_search(line, prefix)) out.push_back(line.substr(9));
    return out;
  }

 private:
  bool taken_ = false;
};

Rule rule(std::string name, Action action, std::uint16_t port) {
  Rule r;
  r.name = std::move(name);
  r.action = action;
  r.match.port = {port};
  return r;
}

// What no rule matches is blocked, so that a rule that did not match shows.
Config config_with(std::vector<Rule> rules) {
  Config c;
  c.default_action = Action::block;
  c.proxy.host = "127.0.0.1";
  c.rules = std::move(rules);
  return c;
}

// The configuration's outbound: Debian's trojan server on loopback.
void through(Config& config, const peers::TrojanServer& tunnel) {
  config.outbound = OutboundKind::trojan;
  config.trojan.server = "127.0.0.1";
  config.trojan.port = tunnel.port();
  config.trojan.password = kTunnelPassword;
}

test_pki::Authority& authority() {
  static test_pki::Authority* a = [] {
    auto* ca = new test_pki::Authority("Quillmesh UDP relay test CA");
    if (!trust::add_test_authority(ca->pem())) std::abort();
    return ca;
  }();
  return *a;
}

// The VLESS settings for v2ray on `port`. The flow is left to the caller:
// v2ray knows none, and only the program looks at it.
VlessCfg vless_to(std::uint16_t port) {
  VlessCfg v;
  v.server = "127.0.0.1";
  v.port = port;
  v.uuid = kVlessUser;
  v.flow.clear();
  v.sni = "www.example.org";
  v.public_key = "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc";
  return v;
}

// The helper as the program runs it: the supervisor with its forwarder and
// our stand-in, publishing the helper's port in `state`.
class VlessHelper {
 public:
  explicit VlessHelper(std::shared_ptr<SharedState> state) {
    helper::Options options;
    options.find_executable = [] { return std::optional<std::filesystem::path>(XRAY_STANDIN); };
    options.config_folder = [folder = dir_.path() / "run"] { return Result<std::filesystem::path>(folder); };
    supervisor_ = std::make_unique<helper::Supervisor>(std::move(state), std::move(options));
    auto done = asio::co_spawn(io_.io(), supervisor_->pass(), asio::use_future);
    if (done.wait_for(20s) == std::future_status::ready) done.get();
  }
  ~VlessHelper() { asio::post(io_.io(), asio::use_future([this] { supervisor_.reset(); })).wait_for(10s); }
  VlessHelper(const VlessHelper&) = delete;
  VlessHelper& operator=(const VlessHelper&) = delete;

 private:
  peers::TempDir dir_;
  peers::Background io_{1};  // one thread: the supervisor's strand
  std::unique_ptr<helper::Supervisor> supervisor_;
};

class UdpRelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { authority(); }

  void start(Config config, std::uint16_t proxy_port = 0, std::chrono::milliseconds idle = kIdle) {
    const bool outbound_alive = true;
    relay_.reset();
    state_ = SharedState::create(std::move(config));
    state_->set_outbound_alive(outbound_alive);
    state_->switch_proxy_port(proxy_port);
    relay_ = std::make_unique<peers::Background>(2);
    asio::ip::udp::socket socket(relay_->io(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    relay_port_ = socket.local_endpoint().port();
    relay::UdpOptions options;
    options.idle_limit = idle;
    service_ = relay::serve_udp(state_, std::move(socket), options);
  }

  // A client with its table entry filed towards the echo server. Without a
  // name, the capture's own decision to redirect stands (the outbound); with
  // one, the rules are asked again, as for TCP. "site.test" resolves nowhere:
  // a direct flow goes to the real address.
  std::unique_ptr<UdpClient> client(std::optional<std::string> host = std::nullopt, std::uint16_t port = 0) {
    auto c = std::make_unique<UdpClient>();
    NatEntry e;
    e.host = std::move(host);
    e.process = kProcess;
    e.dest_addr = htonl(kLoopback);
    e.dest_port = port != 0 ? port : echo_port_;
    state_->udp_nat.insert(c->port(), std::move(e));
    return c;
  }

  // Each datagram comes back whole and alone.
  void expect_echoes(UdpClient& c, const std::vector<std::string>& datagrams) {
    for (const auto& d : datagrams) {
      ASSERT_TRUE(c.send(relay_port_, d));
        const auto back = c.receive();
      ASSERT_TRUE(back) << "no answer to " << d.size() << " bytes";
      EXPECT_EQ(back->size(), d.size());
      EXPECT_TRUE(*back == d);
    }
  }

  // The journal's records once `count` are there (and a moment more, so that
  // an extra one would show).
  std::vector<JournalRecord> records(std::size_t count = 1, std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (state_->journal.size() < count && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(kIdle + 200ms);
    EXPECT_EQ(state_->journal.size(), count);
    return state_->journal.newest(state_->journal.size());
  }

  std::string destination() const { return fmt::format("127.0.0.1:{}", echo_port_); }

  peers::Background servers_;
  std::shared_ptr<peers::Tally> echo_tally_ = std::make_shared<peers::Tally>();
  std::uint16_t echo_port_ = peers::start_udp_echo(servers_.io(), echo_tally_);
  std::unique_ptr<peers::Background> relay_;
  std::shared_ptr<SharedState> state_;
  std::uint16_t relay_port_ = 0;
  relay::UdpService service_;
};

void expect_record(const JournalRecord& r, Outcome outcome, const std::string& rule, const std::string& destination,
                   std::uint64_t sent, std::uint64_t received) {
  EXPECT_TRUE(r.udp);
  EXPECT_EQ(to_string(r.outcome), std::string(to_string(outcome)));
  EXPECT_EQ(r.rule, rule);
  EXPECT_EQ(r.destination, destination);
  EXPECT_EQ(r.process, kProcess);
  EXPECT_EQ(r.bytes_sent, sent);
  EXPECT_EQ(r.bytes_received, received);
}

enum class Peer { Direct, Dante, DanteWithLogin, Trojan, Vless };

struct RouteCase {
  const char* what;
  Peer peer;
  const std::vector<std::string>* datagrams;
};

TEST_F(UdpRelayTest, CarriesDatagramsWholeThroughEachRouteAndJournalsTheFlowOnceIdle) {
  const std::pair<std::string, std::string> login{"quill", "udp s3cret"};
  // An empty datagram, one byte, a typical media packet, one that spans TLS records.
  const std::vector<std::string> datagrams = {"", "x", test_bytes::pseudo_random(1200), test_bytes::pseudo_random(4000)};
  // v2ray carries no empty datagram and none above 2046 bytes (its VLESS packet buffer).
  const std::vector<std::string> within_v2ray = {"x", test_bytes::pseudo_random(1200), test_bytes::pseudo_random(2046),
                                                 test_bytes::pseudo_random(7)};
  const std::vector<RouteCase> cases = {
      {"direct", Peer::Direct, &datagrams},
      {"dante without login", Peer::Dante, &datagrams},
      {"dante with a login", Peer::DanteWithLogin, &datagrams},
      {"Debian's trojan server", Peer::Trojan, &datagrams},
      {"v2ray through the helper", Peer::Vless, &within_v2ray},
  };
  const auto fallback_tally = std::make_shared<peers::Tally>();
  const auto fallback_port = peers::start_silent(servers_.io(), fallback_tally);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool direct = c.peer == Peer::Direct;
    Config config = config_with({rule(direct ? "напрямую" : "через выход", direct ? Action::direct : Action::proxy,
                                      echo_port_)});
    std::uint16_t proxy_port = 0;
    std::optional<peers::Dante> dante;
    std::optional<peers::TrojanServer> tunnel;
    std::optional<peers::V2rayVless> v2ray;
    std::optional<VlessHelper> helper;
    if (c.peer == Peer::Vless) {
      v2ray.emplace(kVlessUser);
      ASSERT_TRUE(v2ray->running()) << v2ray->log();
      config.outbound = OutboundKind::vless;
      config.vless = vless_to(v2ray->port());
    } else if (c.peer == Peer::Trojan) {
      const auto cert = authority().issue({"IP:127.0.0.1"});
      tunnel.emplace(cert.cert, cert.key, kTunnelPassword, fallback_port);
      ASSERT_TRUE(tunnel->running()) << tunnel->log();
      through(config, *tunnel);
    } else if (c.peer == Peer::Dante || c.peer == Peer::DanteWithLogin) {
      if (c.peer == Peer::DanteWithLogin) {
        if (::geteuid() != 0) {
          ADD_FAILURE() << "a login for danted needs root (a mount namespace of its own)";
          continue;
        }
        dante.emplace(login);
        config.proxy.username = login.first;
        config.proxy.password = login.second;
      } else {
        dante.emplace();
      }
      ASSERT_TRUE(dante->running()) << dante->log();
      proxy_port = dante->port();
    }
    start(config, proxy_port);
    if (v2ray) {
      helper.emplace(state_);
      ASSERT_NE(state_->helper_local_port(), 0) << state_->helper_error();
    }
    const auto before = echo_tally_->accepted.load();

    auto program = client(direct ? std::optional<std::string>("site.test") : std::nullopt);
    expect_echoes(*program, *c.datagrams);
    EXPECT_EQ(echo_tally_->accepted.load() - before, static_cast<int>(c.datagrams->size()));
    std::uint64_t total = 0;
    for (const auto& d : *c.datagrams) total += d.size();
    const auto r = records();
    ASSERT_EQ(r.size(), 1u);
    expect_record(r[0], direct ? Outcome::Direct : Outcome::Proxy, direct ? "напрямую" : "через выход",
                  direct ? fmt::format("site.test:{}", echo_port_) : destination(), total, total);
    EXPECT_EQ(r[0].error, std::nullopt);
    EXPECT_EQ(state_->dropped_datagrams(), 0u);
  }
  EXPECT_EQ(fallback_tally->accepted.load(), 0) << "the tunnel server took the request for a stranger's";
}

// A burst sent without waiting for answers queues and goes several datagrams
// to a write; the answers come several to a read. Each comes back whole and
// once, nothing is dropped, and the record counts every byte. (Debian's
// trojan server loses the session at a 20,000-byte packet: 6,000 at most here.)
TEST_F(UdpRelayTest, BurstThroughTheTunnelComesBackDatagramByDatagram) {
  const auto cert = authority().issue({"IP:127.0.0.1"});
  peers::TrojanServer tunnel(cert.cert, cert.key, kTunnelPassword,
                             peers::start_silent(servers_.io(), std::make_shared<peers::Tally>()));
  ASSERT_TRUE(tunnel.running()) << tunnel.log();
  Config config = config_with({rule("через выход", Action::proxy, echo_port_)});
  through(config, tunnel);
  start(config);
  auto program = client();

  std::multiset<std::string> sent;
  std::uint64_t total = 0;
  for (int i = 0; i < 48; ++i) {
    const std::size_t size = i % 16 == 5 ? 6000 : static_cast<std::size_t>(40 * i);
    std::string d = fmt::format("{:02}", i) + test_bytes::pseudo_random(size);
    ASSERT_TRUE(program->send(relay_port_, d));
    total += d.size();
    sent.insert(std::move(d));
  }
  std::multiset<std::string> back;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto d = program->receive();
    ASSERT_TRUE(d) << "answers missing: " << sent.size() - i << ", dropped " << state_->dropped_datagrams();
    back.insert(std::move(*d));
  }
  EXPECT_TRUE(back == sent);
  EXPECT_EQ(state_->dropped_datagrams(), 0u);
  const auto r = records();
  ASSERT_EQ(r.size(), 1u);
  expect_record(r[0], Outcome::Proxy, "через выход", destination(), total, total);
}

// After the flow aged out, the next datagram opens a new flow and a new leg.
TEST_F(UdpRelayTest, AFlowAgedOutStartsAnewWithItsOwnRecord) {
  peers::Dante dante;
  ASSERT_TRUE(dante.running()) << dante.log();
  start(config_with({rule("через выход", Action::proxy, echo_port_)}), dante.port());
  auto program = client();
  expect_echoes(*program, {"first"});
  ASSERT_EQ(records(1).size(), 1u);
  expect_echoes(*program, {"second!"});
  const auto r = records(2);
  ASSERT_EQ(r.size(), 2u);
  expect_record(r[0], Outcome::Proxy, "через выход", destination(), 7, 7);
  expect_record(r[1], Outcome::Proxy, "через выход", destination(), 5, 5);
}

// Too large for the SOCKS5 header in one datagram: that one is dropped and
// counted; the flow goes on.
TEST_F(UdpRelayTest, DatagramTooLargeForTheFramingIsDroppedAndTheFlowGoesOn) {
  peers::Dante dante;
  ASSERT_TRUE(dante.running()) << dante.log();
  start(config_with({rule("через выход", Action::proxy, echo_port_)}), dante.port());
  auto program = client();
  ASSERT_TRUE(program->send(relay_port_, std::string(65507, 'z')));
  expect_echoes(*program, {"after"});
  EXPECT_EQ(state_->dropped_datagrams(), 1u);
  const auto r = records();
  ASSERT_EQ(r.size(), 1u);
  expect_record(r[0], Outcome::Proxy, "через выход", destination(), 5, 5);
}

// A working flow is listed for the window's "Сейчас", marked as UDP, with its
// bytes; "Закрыть" there ends it before it ages out, and the record says so.
TEST_F(UdpRelayTest, FlowIsListedForTheWindowAndClosedFromThere) {
  start(config_with({rule("напрямую", Action::direct, echo_port_)}), 0, 60s);
  auto program = client("site.test");
  expect_echoes(*program, {"hello", "again"});
  auto rows = state_->live.sample();
  for (int i = 0; i < 200 && (rows.size() != 1 || rows[0].down < 10); ++i) {
    std::this_thread::sleep_for(10ms);
    rows = state_->live.sample();
  }
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].description.udp);
  EXPECT_EQ(rows[0].description.destination, fmt::format("site.test:{}", echo_port_));
  EXPECT_EQ(rows[0].up, 10u);
  EXPECT_EQ(rows[0].down, 10u);

  ASSERT_TRUE(state_->live.close(rows[0].id));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (state_->journal.size() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(state_->journal.size(), 1u) << "closed from the window, not aged out";
  const auto r = state_->journal.newest(1);
  expect_record(r[0], Outcome::Direct, "напрямую", fmt::format("site.test:{}", echo_port_), 10, 10);
  EXPECT_EQ(r[0].error, std::optional<std::string>("закрыто в окне программы"));
  EXPECT_EQ(state_->live.size(), 0u);
}

// The association lives as long as the proxy's control connection: the proxy
// gone (all of danted killed, so the kernel closes its connections) ends the
// flow at once, long before it would age out, with one record that says why.
TEST_F(UdpRelayTest, ProxyGoneEndsTheFlowWithOneFailedRecord) {
  peers::Dante dante;
  ASSERT_TRUE(dante.running()) << dante.log();
  start(config_with({rule("через выход", Action::proxy, echo_port_)}), dante.port(), 60s);
  auto program = client();
  expect_echoes(*program, {"before", "the proxy went away"});
  ASSERT_EQ(state_->live.size(), 1u);

  dante.kill_all();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (state_->journal.size() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(state_->journal.size(), 1u) << "the flow outlived its association";
  // A datagram sent now gets no answer, and the ended flow no second record.
  ASSERT_TRUE(program->send(relay_port_, "after"));
  EXPECT_EQ(program->receive(300ms), std::nullopt);
  ASSERT_EQ(state_->journal.size(), 1u);
  const auto r = state_->journal.newest(1);
  expect_record(r[0], Outcome::Failed, "через выход", destination(), 25, 25);
  ASSERT_TRUE(r[0].error.has_value());
  EXPECT_THAT(*r[0].error, ::testing::StartsWith("прокси закрыл управляющее соединение UDP: "));
  EXPECT_EQ(state_->live.size(), 0u);
}

// A run that stops ends its flows, long before they would age out: each is
// journaled once as it went, and the end is reported once all are.
TEST_F(UdpRelayTest, StoppingEndsAndJournalsEveryFlow) {
  peers::Dante dante;
  ASSERT_TRUE(dante.running()) << dante.log();
  start(config_with({rule("через выход", Action::proxy, echo_port_)}), dante.port(), 60s);
  auto first = client();
  auto second = client();
  expect_echoes(*first, {"one"});
  expect_echoes(*second, {"three"});
  EXPECT_EQ(state_->journal.size(), 0u);

  service_.stop();
  ASSERT_EQ(service_.ended.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(state_->journal.size(), 2u);
  auto r = state_->journal.newest(2);
  std::sort(r.begin(), r.end(), [](const auto& a, const auto& b) { return a.bytes_sent < b.bytes_sent; });
  expect_record(r[0], Outcome::Proxy, "через выход", destination(), 3, 3);
  expect_record(r[1], Outcome::Proxy, "через выход", destination(), 5, 5);
  for (const auto& record : r) EXPECT_EQ(record.error, std::nullopt);
  EXPECT_EQ(state_->live.size(), 0u);
  EXPECT_EQ(first->receive(100ms), std::nullopt);
}

TEST_F(UdpRelayTest, BlockedFlowIsDroppedAndJournaledOnce) {
  start(config_with({rule("запрет", Action::block, echo_port_)}));
  auto program = client("site.test");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(program->send(relay_port_, "nope"));
  EXPECT_EQ(program->receive(300ms), std::nullopt);
  const auto r = records();
  ASSERT_EQ(r.size(), 1u);
  expect_record(r[0], Outcome::Blocked, "запрет", fmt::format("site.test:{}", echo_port_), 0, 0);
  EXPECT_EQ(echo_tally_->accepted.load(), 0);
}

// A datagram whose port has no entry, or whose entry names another
// destination, is dropped and counted; no flow, no record.
TEST_F(UdpRelayTest, DatagramWithoutItsTableEntryIsDropped) {
  start(config_with({rule("через выход", Action::direct, echo_port_)}));
  UdpClient stranger;
  ASSERT_TRUE(stranger.send(relay_port_, "who?"));
  auto elsewhere = client();
  NatEntry other = *state_->udp_nat.get(elsewhere->port());
  other.dest_addr = htonl(0x7F000002);
  state_->udp_nat.insert(elsewhere->port(), other);
  ASSERT_TRUE(elsewhere->send(relay_port_, "there?"));
  EXPECT_EQ(stranger.receive(300ms), std::nullopt);
  EXPECT_EQ(elsewhere->receive(100ms), std::nullopt);
  std::this_thread::sleep_for(kIdle + 200ms);
  EXPECT_EQ(state_->journal.size(), 0u);
  EXPECT_EQ(state_->dropped_datagrams(), 2u);
  EXPECT_EQ(echo_tally_->accepted.load(), 0);
}

struct RefusalCase {
  OnProxyDown on_down;
  Outcome outcome;
  bool answered;
};

// microsocks knows no UDP ASSOCIATE: remembered once (one log line for two
// flows), then each flow follows "Если узел недоступен".
TEST_F(UdpRelayTest, ProxyWithoutUdpIsRememberedAndFlowsFollowTheDownSetting) {
  const std::vector<RefusalCase> cases = {
      {OnProxyDown::direct, Outcome::Direct, true},
      {OnProxyDown::block, Outcome::Blocked, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.on_down));
    peers::Microsocks socks;
    ASSERT_TRUE(socks.running()) << socks.log();
    Config config = config_with({rule("через выход", Action::proxy, echo_port_)});
    config.on_proxy_down = c.on_down;
    std::vector<std::string> lines;
    {
      LogCapture log;
      start(config, socks.port());
      auto first = client();
      auto second = client();
      for (auto* program : {first.get(), second.get()}) {
        ASSERT_TRUE(program->send(relay_port_, "hello"));
        const auto back = program->receive(c.answered ? 5s : 500ms);
        EXPECT_EQ(back.has_value(), c.answered);
      }
      const auto r = records(2);
      ASSERT_EQ(r.size(), 2u);
      for (const auto& record : r) {
        EXPECT_TRUE(record.udp);
        EXPECT_EQ(to_string(record.outcome), std::string(to_string(c.outcome)));
        EXPECT_EQ(record.rule, "через выход");
      }
      lines = log.lines();
    }
    const auto expected = fmt::format(
        "прокси 127.0.0.1:{} не передаёт UDP (команда UDP ASSOCIATE не поддерживается): до перезапуска потоки UDP "
        "через него {}",
        socks.port(), c.on_down == OnProxyDown::direct ? "идут напрямую" : "блокируются");
    EXPECT_THAT(lines, ElementsAre(expected));
  }
}

// Real xray refuses UDP to port 443 with the vision flow, so such a flow is
// refused before the helper is asked: said once for two flows, each follows
// "Если узел недоступен"; UDP to other ports still goes through VLESS.
TEST_F(UdpRelayTest, VisionFlowRefusesUdpToPort443AndOtherPortsStillGoThroughVless) {
  const std::vector<RefusalCase> cases = {
      {OnProxyDown::direct, Outcome::Direct, false},
      {OnProxyDown::block, Outcome::Blocked, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.on_down));
    peers::V2rayVless v2ray(kVlessUser);
    ASSERT_TRUE(v2ray.running()) << v2ray.log();
    Config config = config_with({rule("через выход", Action::proxy, echo_port_), rule("QUIC", Action::proxy, 443)});
    config.outbound = OutboundKind::vless;
    config.vless = vless_to(v2ray.port());
    config.vless.flow = "xtls-rprx-vision";
    config.on_proxy_down = c.on_down;
    // Checked once the log is no longer captured: a failure's text goes to standard output too.
    std::vector<std::string> lines;
    std::optional<std::string> answer;
    std::vector<JournalRecord> r;
    {
      LogCapture log;
      start(config);
      VlessHelper helper(state_);
      auto first = client(std::nullopt, 443);
      auto second = client(std::nullopt, 443);
      for (auto* quic : {first.get(), second.get()}) quic->send(relay_port_, "quic");
      auto program = client();
      program->send(relay_port_, "through VLESS");
      answer = program->receive();
      r = records(3);
      lines = log.lines();
    }
    EXPECT_EQ(answer, std::optional<std::string>("through VLESS"));
    ASSERT_EQ(r.size(), 3u);
    for (const auto& record : r) {
      const bool quic = record.rule == "QUIC";
      EXPECT_EQ(record.destination, quic ? "127.0.0.1:443" : destination());
      EXPECT_EQ(to_string(record.outcome), std::string(to_string(quic ? c.outcome : Outcome::Proxy)));
    }
    const auto refusal = fmt::format(
        "туннель VLESS помощник xray для порта 443 не передаёт UDP (с режимом xtls-rprx-vision UDP на порт 443 не "
        "проходит): до перезапуска потоки UDP через него {}",
        c.on_down == OnProxyDown::direct ? "идут напрямую" : "блокируются");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), refusal), 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("xray: udp association through vnext"); }),
              1)
        << "port 443 never reached the helper";
  }
}

}  // namespace
