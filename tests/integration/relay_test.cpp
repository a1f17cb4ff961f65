// The relay against real peers on loopback. Each case binds its client to a
// port of its own, files the table entry the interception engine would have
// filed for that port, talks through the relay and then reads the journal
// record and the log lines the relay wrote.

#include "relay.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/full_table.h"
#include "../support/peers.h"
#include "../support/test_bytes.h"
#include "../support/test_pki.h"
#include "budget.h"
#include "platform/limits.h"
#include "state.h"
#include "trust.h"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint32_t kLoopback = 0x7F000001;  // host order
constexpr const char* kTunnelPassword = "relay test tunnel password";
constexpr const char* kProcess = "browser.exe";

std::string refused() { return std::error_code(ECONNREFUSED, std::system_category()).message(); }

std::string fixture(const char* name) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/fixtures/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// --- the program's side of the connection ------------------------------------

// A plain blocking socket bound to a port of its own on 127.0.0.1 or ::1;
// every wait on it is bounded.
class Client {
 public:
  explicit Client(bool ipv6 = false) : ipv6_(ipv6) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage local{};
    socklen_t len = fill(local, 0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), len) != 0) return;
    len = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port : reinterpret_cast<sockaddr_in&>(local).sin_port);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::uint16_t port() const { return port_; }

  bool connect(std::uint16_t port) {
    sockaddr_storage remote{};
    const socklen_t len = fill(remote, port);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), len) == 0;
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      const auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  // Drops the connection with a reset instead of an orderly close.
  void reset() {
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = -1;
  }

  // True when the relay drops the connection with a reset (within 30 s).
  bool reset_by_peer() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, 0) < 0 && errno == ECONNRESET;
  }

  // Sends `line` and reads it back, the connection staying open.
  bool echoes(std::string_view line) { return send(line) && read_to_end(line.size()) == line; }

  // Everything until the relay's end of stream (or a reset), within 30 s;
  // stops early once `enough` bytes are there.
  std::string read_to_end(std::size_t enough = SIZE_MAX) {
    std::string got;
    char buffer[65536];
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (got.size() < enough) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return got + "<test: no end of stream within 30 s>";
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return got;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  // Sends the pieces with `pause` between them and reads what comes back,
  // both at once; ends its sending side after the last piece, or, given a
  // reply size, once that much came back (proxies such as microsocks close
  // both ways at the first end of stream), then reads to the end.
  std::string exchange(std::vector<std::string> pieces, std::chrono::milliseconds pause = 0ms,
                       std::optional<std::size_t> reply_size = std::nullopt) {
    std::thread writer([this, pieces = std::move(pieces), pause, reply_size] {
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(pause);
        if (!send(pieces[i])) break;
      }
      if (!reply_size) finish_sending();
    });
    std::string got = reply_size ? read_to_end(*reply_size) : read_to_end();
    writer.join();
    if (reply_size) {
      finish_sending();
      got += read_to_end();
    }
    return got;
  }

 private:
  socklen_t fill(sockaddr_storage& address, std::uint16_t port) const {
    if (ipv6_) {
      auto& a = reinterpret_cast<sockaddr_in6&>(address);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(port);
      return sizeof a;
    }
    auto& a = reinterpret_cast<sockaddr_in&>(address);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    a.sin_port = htons(port);
    return sizeof a;
  }

  bool ipv6_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// --- the log ------------------------------------------------------------------

// Collects what log_line printed while it lived: the lines without their
// "HH:MM:SS " prefix. Other output (the test's own failure messages) is left
// out; a log line that lost its prefix goes missing and so still shows.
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

// --- rules ----------------------------------------------------------------------

Match on_port(std::uint16_t port) {
  Match m;
  m.port = {port};
  return m;
}

Match on_host(std::string host) {
  Match m;
  m.host = {std::move(host)};
  return m;
}

Rule rule(std::string name, Action action, Match match, std::optional<OutboundKind> outbound = std::nullopt) {
  Rule r;
  r.name = std::move(name);
  r.action = action;
  r.match = std::move(match);
  r.outbound = outbound;
  return r;
}

// No preset rules; what no rule matches is blocked, so that a rule that did
// not match shows as Blocked rather than passing by accident.
Config config_with(std::vector<Rule> rules) {
  Config c;
  c.default_action = Action::block;
  c.proxy.host = "127.0.0.1";
  c.rules = std::move(rules);
  return c;
}

// The one authority the Trojan client trusts besides the built-in roots; added
// before the first tunnel builds the shared TLS context.
test_pki::Authority& authority() {
  static test_pki::Authority* a = [] {
    auto* ca = new test_pki::Authority("Quillmesh relay test CA");
    if (!trust::add_test_authority(ca->pem())) std::abort();
    return ca;
  }();
  return *a;
}

// --- fixture ----------------------------------------------------------------------

class RelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { authority(); }

  // A new relay run time (two threads) with a fresh shared state, serving
  // 127.0.0.1 on a port of its own.
  void start(Config config, bool outbound_alive = true, std::uint16_t proxy_port = 0) {
    relay_.reset();
    state_ = SharedState::create(std::move(config));
    state_->set_outbound_alive(outbound_alive);
    state_->switch_proxy_port(proxy_port);
    relay_ = std::make_unique<peers::Background>(2);
    relay_port_ = serve(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  }

  std::uint16_t serve(tcp::endpoint at) {
    tcp::acceptor acceptor(relay_->io(), at);
    const auto port = acceptor.local_endpoint().port();
    asio::co_spawn(relay_->io(), relay::serve(state_, std::move(acceptor)), asio::detached);
    return port;
  }

  static NatEntry entry_to(std::uint16_t port, NatVerdict verdict = NatVerdict::Redirect) {
    NatEntry e;
    e.process = kProcess;
    e.dest_addr = htonl(kLoopback);
    e.dest_port = port;
    e.verdict = verdict;
    return e;
  }

  // A client with its table entry filed, connected to the relay.
  std::unique_ptr<Client> connect(NatEntry entry) {
    auto client = std::make_unique<Client>();
    state_->nat.insert(client->port(), std::move(entry));
    EXPECT_TRUE(client->connect(relay_port_)) << std::strerror(errno);
    return client;
  }

  // The journal's one record, once the relay has filed it.
  std::optional<JournalRecord> record(std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (state_->journal.size() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(20ms);  // a second record would show now
    EXPECT_EQ(state_->journal.size(), 1u);
    if (state_->journal.size() == 0) return std::nullopt;
    return state_->journal.newest(1).front();
  }

  std::string connection_line(std::uint16_t client_port, const std::string& message) const {
    return fmt::format("соединение 127.0.0.1:{}: {}", client_port, message);
  }

  peers::Background servers_;
  std::shared_ptr<peers::Tally> echo_tally_ = std::make_shared<peers::Tally>();
  std::uint16_t echo_port_ = peers::start_echo(servers_.io(), echo_tally_);
  std::unique_ptr<peers::Background> relay_;
  std::shared_ptr<SharedState> state_;
  std::uint16_t relay_port_ = 0;
};

void expect_record(const JournalRecord& r, Outcome outcome, const std::string& rule, const std::string& destination,
                   std::uint64_t sent, std::uint64_t received, std::optional<std::string> error = std::nullopt) {
  EXPECT_EQ(to_string(r.outcome), std::string(to_string(outcome)));
  EXPECT_EQ(r.rule, rule);
  EXPECT_EQ(r.destination, destination);
  EXPECT_EQ(r.process, kProcess);
  EXPECT_EQ(r.bytes_sent, sent);
  EXPECT_EQ(r.bytes_received, received);
  EXPECT_EQ(r.error, error);
}

// --- routes that work --------------------------------------------------------------

// A host name in the entry is never sniffed for, and the real address is
// used although a name is known: "site.test" resolves nowhere.
TEST_F(RelayTest, DirectToAWebServerCarriesTheExactBytes) {
  peers::TempDir site;
  const std::string body = "привет напрямую\n" + std::string(50000, 'x') + "\n";
  site.write("hello.txt", body);
  peers::WebServer web(site.path());
  ASSERT_TRUE(web.running()) << web.log();
  start(config_with({rule("сайт напрямую", Action::direct, on_port(web.port()))}));

  NatEntry entry = entry_to(web.port());
  entry.host = "site.test";
  entry.sniff = true;
  auto client = connect(entry);
  const std::string request = "GET /hello.txt HTTP/1.0\r\nHost: site.test\r\n\r\n";
  const std::string reply = client->exchange({request});

  EXPECT_EQ(reply.rfind("HTTP/1.0 200", 0), 0u) << reply.substr(0, 200);
  ASSERT_GE(reply.size(), body.size());
  EXPECT_EQ(reply.substr(reply.size() - body.size() - 4), "\r\n\r\n" + body);
  const auto r = record();
  ASSERT_TRUE(r);
  expect_record(*r, Outcome::Direct, "сайт напрямую", fmt::format("site.test:{}", web.port()), request.size(),
                reply.size());
}

enum class Peer { Microsocks, MicrosocksWithLogin, Trojan };

struct OutboundCase {
  const char* what;
  Peer peer;
};

TEST_F(RelayTest, CarriesBytesThroughRealOutbounds) {
  const std::pair<std::string, std::string> login{"quill", "s3cret pass"};
  const std::vector<OutboundCase> cases = {
      {"microsocks without login", Peer::Microsocks},
      {"microsocks that requires a login", Peer::MicrosocksWithLogin},
      {"Debian's trojan server", Peer::Trojan},
  };
  const auto fallback_tally = std::make_shared<peers::Tally>();
  const auto fallback_port = peers::start_silent(servers_.io(), fallback_tally);
  const std::string data = test_bytes::pseudo_random(300 * 1024);  // many copy buffers and TLS records
  int connections = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config config = config_with({rule("через выход", Action::proxy, on_port(echo_port_))});
    std::uint16_t proxy_port = 0;
    std::optional<peers::Microsocks> socks;
    std::optional<peers::TrojanServer> tunnel;
    if (c.peer == Peer::Trojan) {
      const auto cert = authority().issue({"IP:127.0.0.1"});
      tunnel.emplace(cert.cert, cert.key, kTunnelPassword, fallback_port);
      ASSERT_TRUE(tunnel->running()) << tunnel->log();
      config.outbound = OutboundKind::trojan;
      config.trojan.server = "127.0.0.1";
      config.trojan.port = tunnel->port();
      config.trojan.password = kTunnelPassword;
    } else {
      if (c.peer == Peer::MicrosocksWithLogin) {
        socks.emplace(login);
        config.proxy.username = login.first;
        config.proxy.password = login.second;
      } else {
        socks.emplace();
      }
      ASSERT_TRUE(socks->running()) << socks->log();
      proxy_port = socks->port();
    }
    start(config, true, proxy_port);

    auto client = connect(entry_to(echo_port_));
    EXPECT_TRUE(client->exchange({data}, 0ms, data.size()) == data);
    const auto r = record();
    ASSERT_TRUE(r);
    expect_record(*r, Outcome::Proxy, "через выход", fmt::format("127.0.0.1:{}", echo_port_), data.size(),
                  data.size());
    EXPECT_EQ(echo_tally_->accepted.load(), ++connections);
  }
  EXPECT_EQ(fallback_tally->accepted.load(), 0) << "the tunnel server took the request for a stranger's";
}

struct ProxyDownCase {
  const char* what;
  OnProxyDown on_down;
};

TEST_F(RelayTest, OutboundMarkedDownFollowsOnProxyDown) {
  const auto proxy_tally = std::make_shared<peers::Tally>();
  const auto proxy_port = peers::start_silent(servers_.io(), proxy_tally);
  const std::vector<ProxyDownCase> cases = {{"block", OnProxyDown::block}, {"direct", OnProxyDown::direct}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config config = config_with({rule("через прокси", Action::proxy, on_port(echo_port_))});
    config.on_proxy_down = c.on_down;
    start(config, false, proxy_port);
    const int echoed_before = echo_tally_->accepted.load();

    LogCapture log;
    auto client = connect(entry_to(echo_port_));
    const std::string reply = client->exchange({"ping"});
    const auto r = record();
    ASSERT_TRUE(r);
    if (c.on_down == OnProxyDown::block) {
      EXPECT_EQ(reply, "");
      expect_record(*r, Outcome::Blocked, "через прокси", fmt::format("127.0.0.1:{}", echo_port_), 0, 0);
      EXPECT_EQ(echo_tally_->accepted.load(), echoed_before);
    } else {
      EXPECT_EQ(reply, "ping");
      expect_record(*r, Outcome::Direct, "через прокси", fmt::format("127.0.0.1:{}", echo_port_), 4, 4);
      EXPECT_EQ(echo_tally_->accepted.load(), echoed_before + 1);
    }
    EXPECT_THAT(log.lines(), IsEmpty());
  }
  EXPECT_EQ(proxy_tally->accepted.load(), 0) << "no attempt through a proxy marked down";
}

TEST_F(RelayTest, FailedTunnelFallsBackToTheProxyOnce) {
  peers::Microsocks socks;
  ASSERT_TRUE(socks.running()) << socks.log();
  const auto tunnel_port = peers::free_port();  // nothing listens there
  Config config = config_with({rule("туннелем", Action::proxy, on_port(echo_port_), OutboundKind::trojan)});
  config.outbound = OutboundKind::socks5;
  config.trojan.server = "127.0.0.1";
  config.trojan.port = tunnel_port;
  config.trojan.password = kTunnelPassword;
  start(config, true, socks.port());

  LogCapture log;
  auto client = connect(entry_to(echo_port_));
  const std::string data = "через запасной путь";
  EXPECT_EQ(client->exchange({data}, 0ms, data.size()), data);
  const auto r = record();
  ASSERT_TRUE(r);
  const auto sent = data.size();
  expect_record(*r, Outcome::Proxy, "туннелем", fmt::format("127.0.0.1:{}", echo_port_), sent, sent);
  EXPECT_THAT(log.lines(), ElementsAre(fmt::format("127.0.0.1:{}: туннель не сработал (сервер 127.0.0.1:{} недоступен: "
                                                   "{}), пробуем прокси",
                                                   echo_port_, tunnel_port, refused())));
}

// --- routes that cannot be opened ---------------------------------------------------

struct Ports {
  std::uint16_t echo;
  std::uint16_t proxy;   // nothing listens
  std::uint16_t tunnel;  // nothing listens
  std::uint16_t target;  // nothing listens
};

struct FailureCase {
  const char* what;
  std::function<void(Config&, const Ports&)> configure;
  std::string helper_error;
  bool to_closed_target;
  std::function<std::vector<std::string>(const Ports&)> fallback_lines;
  std::function<std::string(const Ports&)> error;
};

TEST_F(RelayTest, LegThatCannotBeOpenedIsJournaledAndLogged) {
  const Ports ports{echo_port_, peers::free_port(), peers::free_port(), peers::free_port()};
  const auto tunnel_at = [](Config& c, const Ports& p) {
    c.trojan.server = "127.0.0.1";
    c.trojan.port = p.tunnel;
    c.trojan.password = kTunnelPassword;
  };
  const auto rule_with = [](std::optional<OutboundKind> outbound) {
    return [outbound](Config& c, const Ports& p) {
      c.rules = {rule("выход", Action::proxy, on_port(p.echo), outbound)};
    };
  };
  const auto none = [](const Ports&) { return std::vector<std::string>{}; };
  const auto tunnel_error = [](const Ports& p) {
    return fmt::format("сервер 127.0.0.1:{} недоступен: {}", p.tunnel, refused());
  };
  const auto proxy_error = [](const Ports& p) {
    return fmt::format("прокси 127.0.0.1:{} недоступен: {}", p.proxy, refused());
  };

  const std::vector<FailureCase> cases = {
      {"tunnel and then proxy refuse",
       [&](Config& c, const Ports& p) {
         rule_with(OutboundKind::trojan)(c, p);
         tunnel_at(c, p);
       },
       "", false,
       [&](const Ports& p) {
         return std::vector<std::string>{
             fmt::format("127.0.0.1:{}: туннель не сработал ({}), пробуем прокси", p.echo, tunnel_error(p))};
       },
       [&](const Ports& p) { return fmt::format("туннель: {}; прокси: {}", tunnel_error(p), proxy_error(p)); }},
      {"proxy refuses and the rule names no outbound: no second attempt",
       [&](Config& c, const Ports& p) {
         rule_with(std::nullopt)(c, p);
         tunnel_at(c, p);
       },
       "", false, none, proxy_error},
      {"VLESS helper not started, no tunnel configured", rule_with(OutboundKind::vless), "", false, none,
       [](const Ports&) { return std::string("помощник xray ещё не запущен"); }},
      {"VLESS helper stopped with an error", rule_with(OutboundKind::vless), "xray.exe завершился с кодом 1", false,
       none, [](const Ports&) { return std::string("помощник xray не работает: xray.exe завершился с кодом 1"); }},
      {"VLESS helper not started, tunnel configured: the tunnel is tried",
       [&](Config& c, const Ports& p) {
         rule_with(OutboundKind::vless)(c, p);
         tunnel_at(c, p);
       },
       "", false,
       [](const Ports& p) {
         return std::vector<std::string>{fmt::format(
             "127.0.0.1:{}: туннель VLESS не сработал (помощник xray ещё не запущен), пробуем туннель", p.echo)};
       },
       [&](const Ports& p) {
         return fmt::format("туннель VLESS: помощник xray ещё не запущен; туннель: {}", tunnel_error(p));
       }},
      {"direct target refuses",
       [](Config& c, const Ports& p) { c.rules = {rule("напрямую", Action::direct, on_port(p.target))}; }, "", true,
       none, [](const Ports& p) { return fmt::format("127.0.0.1:{} недоступен: {}", p.target, refused()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config config = config_with({});
    c.configure(config, ports);
    const std::string label = config.rules.front().name;
    start(config, true, ports.proxy);
    if (!c.helper_error.empty()) state_->set_helper_error(c.helper_error);

    LogCapture log;
    const auto target = c.to_closed_target ? ports.target : ports.echo;
    auto client = connect(entry_to(target, c.to_closed_target ? NatVerdict::AwaitHost : NatVerdict::Redirect));
    EXPECT_EQ(client->exchange({"never delivered"}), "");
    const auto r = record();
    ASSERT_TRUE(r);
    const std::string error = c.error(ports);
    expect_record(*r, Outcome::Failed, label, fmt::format("127.0.0.1:{}", target), 0, 0, error);
    auto expected = c.fallback_lines(ports);
    expected.push_back(connection_line(client->port(), error));
    EXPECT_EQ(log.lines(), expected);
  }
  EXPECT_EQ(echo_tally_->accepted.load(), 0);
}

// A sniffed name that the tunnel's header cannot carry whole is refused,
// journaled and logged; the tunnel server never sees a connection.
TEST_F(RelayTest, SniffedNameTooLongForTheTunnelHeaderIsRefused) {
  const auto tunnel_tally = std::make_shared<peers::Tally>();
  Config config = config_with({rule("туннелем", Action::proxy, on_port(echo_port_))});
  config.outbound = OutboundKind::trojan;
  config.trojan.server = "127.0.0.1";
  config.trojan.port = peers::start_silent(servers_.io(), tunnel_tally);
  config.trojan.password = kTunnelPassword;
  start(config);

  LogCapture log;
  NatEntry entry = entry_to(echo_port_);
  entry.sniff = true;
  auto client = connect(entry);
  const std::string name = std::string(250, 'a') + ".example";
  EXPECT_EQ(client->exchange({"GET / HTTP/1.1\r\nHost: " + name + "\r\n\r\n"}), "");
  const auto r = record();
  ASSERT_TRUE(r);
  expect_record(*r, Outcome::Failed, "туннелем", fmt::format("{}:{}", name, echo_port_), 0, 0,
                "имя хоста длиннее 255 байт");
  EXPECT_THAT(log.lines(), ElementsAre(connection_line(client->port(), "имя хоста длиннее 255 байт")));
  EXPECT_EQ(tunnel_tally->accepted.load(), 0);
  EXPECT_EQ(echo_tally_->accepted.load(), 0);
}

// Takes the full 15 seconds of the time limit.
TEST_F(RelayTest, SilentProxyTimesOutWithoutASecondAttempt) {
  const auto proxy_tally = std::make_shared<peers::Tally>();
  const auto proxy_port = peers::start_silent(servers_.io(), proxy_tally);
  const auto tunnel_tally = std::make_shared<peers::Tally>();
  Config config = config_with({rule("через прокси", Action::proxy, on_port(echo_port_))});
  config.trojan.server = "127.0.0.1";
  config.trojan.port = peers::start_silent(servers_.io(), tunnel_tally);
  config.trojan.password = kTunnelPassword;
  start(config, true, proxy_port);

  LogCapture log;
  auto client = connect(entry_to(echo_port_));
  EXPECT_EQ(client->exchange({"hello?"}), "");
  const auto r = record(40s);
  ASSERT_TRUE(r);
  expect_record(*r, Outcome::Failed, "через прокси", fmt::format("127.0.0.1:{}", echo_port_), 0, 0,
                "прокси не ответил за 15с");
  EXPECT_THAT(log.lines(), ElementsAre(connection_line(client->port(), "прокси не ответил за 15с")));
  EXPECT_EQ(proxy_tally->accepted.load(), 1);
  EXPECT_EQ(tunnel_tally->accepted.load(), 0);
  EXPECT_EQ(echo_tally_->accepted.load(), 0);
}

TEST_F(RelayTest, ClientClosingWithoutSendingThroughAWorkingProxyFails) {
  peers::Microsocks socks;
  ASSERT_TRUE(socks.running()) << socks.log();
  start(config_with({rule("через прокси", Action::proxy, on_port(echo_port_))}), true, socks.port());

  LogCapture log;
  auto client = connect(entry_to(echo_port_));
  EXPECT_EQ(client->exchange({}), "");
  const auto r = record();
  ASSERT_TRUE(r);
  expect_record(*r, Outcome::Failed, "через прокси", fmt::format("127.0.0.1:{}", echo_port_), 0, 0,
                "соединение закрылось без обмена данными");
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_EQ(echo_tally_->accepted.load(), 1) << "the leg through the proxy was opened";
}

// A reset ends its own direction with an error; the other side is told by a
// half-close, so that neither the program nor the far side waits forever for
// a peer that is gone.
TEST_F(RelayTest, ResetOnTheFarSideEndsThePrograms) {
  const auto tally = std::make_shared<peers::Tally>();
  const auto port = peers::start_resetting(servers_.io(), tally, 5);
  start(config_with({rule("напрямую", Action::direct, on_port(port))}));
  auto client = connect(entry_to(port, NatVerdict::AwaitHost));
  ASSERT_TRUE(client->send("hello"));
  EXPECT_EQ(client->read_to_end(), "") << "the program gets an end of stream";
  client->finish_sending();
  const auto r = record();
  ASSERT_TRUE(r);
  expect_record(*r, Outcome::Failed, "напрямую", fmt::format("127.0.0.1:{}", port), 5, 0,
                "дальняя сторона оборвала передачу: " + std::error_code(ECONNRESET, std::system_category()).message());
}

TEST_F(RelayTest, ResetByTheProgramEndsTheFarSide) {
  const auto tally = std::make_shared<peers::Tally>();
  const auto port = peers::start_silent(servers_.io(), tally);
  start(config_with({rule("напрямую", Action::direct, on_port(port))}));
  auto client = connect(entry_to(port, NatVerdict::AwaitHost));
  ASSERT_TRUE(client->send("hello"));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (tally->bytes.load() < 5 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  client->reset();
  const auto r = record();
  ASSERT_TRUE(r);
  expect_record(*r, Outcome::Failed, "напрямую", fmt::format("127.0.0.1:{}", port), 0, 0,
                "приложение оборвало передачу: " + std::error_code(ECONNRESET, std::system_category()).message());
  EXPECT_EQ(tally->bytes.load(), 5u);
}

// --- sniffing -------------------------------------------------------------------------

// Without the name the connection would go through the outbound, which is
// down and set to block: only the sniffed name makes it Direct.
TEST_F(RelayTest, TlsGreetingInTwoPiecesYieldsTheHostName) {
  const std::string hello = fixture("clienthello_curl.bin");  // server name example.test
  ASSERT_GT(hello.size(), 100u);
  start(config_with({rule("по имени", Action::direct, on_host("example.test"))}), false);

  NatEntry entry = entry_to(echo_port_);
  entry.sniff = true;
  auto client = connect(entry);
  const std::string after = "bytes after the greeting";
  const std::string reply = client->exchange({hello.substr(0, 60), hello.substr(60), after}, 300ms);

  EXPECT_TRUE(reply == hello + after) << reply.size();
  const auto r = record();
  ASSERT_TRUE(r);
  expect_record(*r, Outcome::Direct, "по имени", fmt::format("example.test:{}", echo_port_), hello.size() + after.size(),
                hello.size() + after.size());
}

// A greeting that announces more than sniffing keeps: the relay stops reading
// at 8192 bytes, decides without a name, and what it already read goes out
// first, followed by the rest, byte for byte.
TEST_F(RelayTest, GreetingLongerThanSniffingKeepsIsPassedOnWhole) {
  start(config_with({rule("по порту", Action::direct, on_port(echo_port_))}));
  NatEntry entry = entry_to(echo_port_, NatVerdict::AwaitHost);
  entry.sniff = true;
  auto client = connect(entry);
  std::string greeting = "\x16\x03\x01\x3e\x80\x01";  // a 16000-byte ClientHello record begins
  greeting += test_bytes::pseudo_random(12000 - greeting.size());
  EXPECT_TRUE(client->exchange({greeting}, 0ms, greeting.size()) == greeting);
  const auto r = record();
  ASSERT_TRUE(r);
  expect_record(*r, Outcome::Direct, "по порту", fmt::format("127.0.0.1:{}", echo_port_), greeting.size(),
                greeting.size());
}

// Takes the 5 seconds of the sniffing deadline.
TEST_F(RelayTest, SilentClientIsDecidedWithoutANameAndItsLaterBytesAreCopied) {
  start(config_with({rule("по порту", Action::direct, on_port(echo_port_))}));
  NatEntry entry = entry_to(echo_port_, NatVerdict::AwaitHost);
  entry.sniff = true;
  auto client = connect(entry);
  std::this_thread::sleep_for(5500ms);
  EXPECT_EQ(client->exchange({"GET / HTTP/1.1\r\nHost: late.test\r\n\r\n"}), "GET / HTTP/1.1\r\nHost: late.test\r\n\r\n");
  const auto r = record();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->destination, fmt::format("127.0.0.1:{}", echo_port_));
  EXPECT_EQ(r->rule, "по порту");
  EXPECT_EQ(to_string(r->outcome), std::string("Direct"));
}

// --- connections the relay refuses to take --------------------------------------------

enum class Stop { Ipv6Peer, NoEntry, OtherDestination };

struct StopCase {
  const char* what;
  Stop stop;
};

TEST_F(RelayTest, StopsWithALogLineAndNoJournalRecord) {
  start(config_with({rule("всё напрямую", Action::direct, on_port(echo_port_))}));
  const auto relay6_port = serve(tcp::endpoint(asio::ip::address_v6::loopback(), 0));
  const std::vector<StopCase> cases = {
      {"IPv6 peer", Stop::Ipv6Peer},
      {"no table entry", Stop::NoEntry},
      {"entry for another destination", Stop::OtherDestination},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    Client client(c.stop == Stop::Ipv6Peer);
    NatEntry entry = entry_to(echo_port_, NatVerdict::AwaitHost);
    if (c.stop == Stop::OtherDestination) entry.dest_addr = htonl(0x0A010203);  // 10.1.2.3, never contacted
    if (c.stop != Stop::NoEntry) state_->nat.insert(client.port(), entry);
    ASSERT_TRUE(client.connect(c.stop == Stop::Ipv6Peer ? relay6_port : relay_port_)) << std::strerror(errno);
    EXPECT_EQ(client.read_to_end(), "");

    std::string expected;
    switch (c.stop) {
      case Stop::Ipv6Peer:
        expected = fmt::format("соединение [::1]:{}: перехват IPv6 пока не поддерживается", client.port());
        break;
      case Stop::NoEntry:
        expected = connection_line(client.port(), "нет записи в таблице перехвата — соединение уже устарело");
        break;
      case Stop::OtherDestination:
        expected = connection_line(
            client.port(),
            fmt::format("запись порта {} описывает другое назначение (10.1.2.3 вместо 127.0.0.1)", client.port()));
        break;
    }
    EXPECT_THAT(log.lines(), ElementsAre(expected));
    EXPECT_EQ(state_->journal.size(), 0u);
  }
  EXPECT_EQ(echo_tally_->accepted.load(), 0);
}

// --- the descriptor budget --------------------------------------------------------------

// The soft limit of open files lowered for the life of the object.
class LoweredFileLimit {
 public:
  explicit LoweredFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~LoweredFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Waits up to 30 s for `done`.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  return done();
}

// With this process allowed 300 descriptors, the relay's budget holds 75
// connections through microsocks to an echo server (both child processes).
// Beyond the ceiling each new connection is reset at once, journaled with
// the reason and counted, and one line says the ceiling was reached; the held
// connections keep echoing. With the table full for another reason a waiting
// connection is still reset at once (a spare descriptor lets it be taken)
// while the held ones keep echoing; once descriptors are back, new
// connections are held again.
TEST_F(RelayTest, AtTheDescriptorCeilingNewConnectionsAreRefusedAndHeldOnesKeepWorking) {
  peers::Microsocks socks;
  ASSERT_TRUE(socks.running()) << socks.log();
  peers::EchoChild echo;
  ASSERT_TRUE(echo.running()) << echo.log();
  start(config_with({rule("эхо через прокси", Action::proxy, on_port(echo.port()))}), true, socks.port());
  LoweredFileLimit lowered(300);
  ASSERT_TRUE(lowered.ok()) << std::strerror(errno);
  const budget::Plan plan = budget::plan(platform::open_file_limit(), 2);
  ASSERT_EQ(plan.ceiling, 75u);
  state_->connections.set_ceiling(plan.ceiling);
  const std::string destination = fmt::format("127.0.0.1:{}", echo.port());

  LogCapture log;
  std::vector<std::unique_ptr<Client>> held;
  for (std::size_t i = 0; i < plan.ceiling; ++i) {
    held.push_back(connect(entry_to(echo.port())));
    ASSERT_TRUE(held.back()->echoes(fmt::format("привет {}\n", i))) << i;
  }
  EXPECT_EQ(state_->connections.held(), plan.ceiling);

  const std::string over_ceiling = "достигнут предел одновременных соединений (75), соединение отклонено";
  for (int i = 0; i < 3; ++i) {
    auto refused = connect(entry_to(echo.port()));
    EXPECT_TRUE(refused->reset_by_peer()) << i;
  }
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(held[i]->echoes(fmt::format("ещё раз {}\n", i))) << i;
  EXPECT_EQ(state_->connections.refused(), 3u);
  ASSERT_TRUE(eventually([&] { return state_->journal.size() == 3; }));
  for (const auto& r : state_->journal.newest(3))
    expect_record(r, Outcome::Failed, "эхо через прокси", destination, 0, 0, over_ceiling);
  EXPECT_THAT(log.lines(), ElementsAre("достигнут предел одновременных соединений (75): новые отклоняются, "
                                       "пока не освободится место"));

  // Ten held connections end: room below the ceiling, but no descriptor.
  held.resize(held.size() - 10);
  ASSERT_TRUE(eventually([&] { return state_->connections.held() == held.size(); }));
  LogCapture full_log;
  {
    auto waiting = std::make_unique<Client>();
    state_->nat.insert(waiting->port(), entry_to(echo.port()));
    peers::FullTable full;
    ASSERT_TRUE(waiting->connect(relay_port_)) << std::strerror(errno);
    EXPECT_TRUE(waiting->reset_by_peer());
    for (std::size_t i = 0; i < held.size(); ++i)
      EXPECT_TRUE(held[i]->echoes(fmt::format("без дескрипторов {}\n", i))) << i;
  }
  const std::size_t before_full = 3 + 10;  // the refused ones and the ten that ended
  ASSERT_TRUE(eventually([&] { return state_->journal.size() == before_full + 1; }));
  expect_record(state_->journal.newest(1).front(), Outcome::Failed, "эхо через прокси", destination, 0, 0,
                "у программы не осталось дескрипторов, соединение отклонено");
  EXPECT_EQ(state_->connections.refused(), 4u);
  const auto lines = full_log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("приём соединения не удался: "));

  auto again = connect(entry_to(echo.port()));
  EXPECT_TRUE(again->echoes("снова принят\n"));
  EXPECT_EQ(state_->connections.held(), held.size() + 1);
}

// --- substitute addresses ---------------------------------------------------------------

// A substitute address is not routable; these cases run in a network
// namespace of their own with loopback only, so that even a relay that got
// it wrong could not send a packet off the machine. The peer address the
// engine would show (the substitute) is handed to handle_connection directly.
class RelaySubstituteTest : public RelayTest {
 protected:
  static void SetUpTestSuite() {
    RelayTest::SetUpTestSuite();
    private_network_ = enter_private_network();
  }

  void SetUp() override {
    if (!private_network_) GTEST_SKIP() << "needs a network namespace of its own (root)";
  }

  static bool enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
  }

  // Accepts the client on a listener of the test and hands it to the relay
  // as if it came from `peer_addr`.
  std::unique_ptr<Client> connect_as(std::uint32_t peer_addr, NatEntry entry) {
    tcp::acceptor listener(relay_->io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto client = std::make_unique<Client>();
    state_->nat.insert(client->port(), std::move(entry));
    EXPECT_TRUE(client->connect(listener.local_endpoint().port()));
    auto strand = asio::make_strand(relay_->io());
    tcp::socket accepted(strand);
    listener.accept(accepted);
    const tcp::endpoint peer(asio::ip::address_v4(peer_addr), client->port());
    asio::co_spawn(strand, relay::handle_connection(state_, std::move(accepted), peer), asio::detached);
    return client;
  }

  static inline bool private_network_ = false;
};

constexpr std::uint32_t kSubstitute = 0xC6120005;  // 198.18.0.5

TEST_F(RelaySubstituteTest, DirectRouteGoesOutByTheSniffedName) {
  start(config_with({rule("сайт", Action::direct, on_host("localhost"))}));
  NatEntry entry = entry_to(echo_port_);
  entry.dest_addr = htonl(kSubstitute);
  entry.sniff = true;
  auto client = connect_as(kSubstitute, entry);
  const std::string request = fmt::format("GET / HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", echo_port_);
  EXPECT_EQ(client->exchange({request}), request);
  const auto r = record();
  ASSERT_TRUE(r);
  expect_record(*r, Outcome::Direct, "сайт", fmt::format("localhost:{}", echo_port_), request.size(), request.size());
  EXPECT_EQ(echo_tally_->accepted.load(), 1);
}

TEST_F(RelaySubstituteTest, DirectRouteWithoutANameFails) {
  start(config_with({rule("сайт", Action::direct, on_host("localhost"))}));
  NatEntry entry = entry_to(echo_port_, NatVerdict::AwaitHost);
  entry.dest_addr = htonl(kSubstitute);
  LogCapture log;
  auto client = connect_as(kSubstitute, entry);
  EXPECT_EQ(client->exchange({"GET / HTTP/1.1\r\n\r\n"}), "");
  const auto r = record();
  ASSERT_TRUE(r);
  const std::string error = "адрес фиктивный, а имя домена потеряно — повторите запрос";
  expect_record(*r, Outcome::Failed, "имя хоста неизвестно", fmt::format("198.18.0.5:{}", echo_port_), 0, 0, error);
  EXPECT_THAT(log.lines(), ElementsAre(fmt::format("соединение 198.18.0.5:{}: {}", client->port(), error)));
  EXPECT_EQ(echo_tally_->accepted.load(), 0);
}

}  // namespace
