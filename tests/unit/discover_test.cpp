/*
 * Tests how discover::candidates ranks local ports that may be a proxy. The order is the
 * configured port, then the system proxy, then listeners of known programs, then listeners on
 * well-known ports, then any other listener, and each group is sorted by port. DiscoverTest feeds
 * candidates a Sources made of lambdas that read the fixture's fields. A test therefore sets
 * system_port_, rows_ and names_, calls candidates(), and can then inspect name_lookups_. The last
 * test swaps in the real system sources and a socket of its own to check the same rules against
 * the live socket table.
 */
#include "discover.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "proc.h"

namespace {

using discover::ProxyCandidate;
using discover::Kind;
using discover::Listener;

// Passed as the caller's own pid, so rows carrying it are treated as this process's sockets:
// judged by port alone and never looked up by name.
constexpr std::uint32_t kOwnPid = 4242;
constexpr std::uint16_t kRelayPort = 34567;

// Sets only state, port and pid; every other TcpRow field keeps its default, since discovery reads
// just these three.
TcpRow listening(std::uint16_t port, std::uint32_t pid) {
  TcpRow row;
  row.state = tcptable::kStateListen;
  row.local_port = port;
  row.pid = pid;
  return row;
}

// The same row but established, so it must never become a candidate, whatever its port or owner.
TcpRow established(std::uint16_t port, std::uint32_t pid) {
  TcpRow row = listening(port, pid);
  row.state = tcptable::kStateEstablished;
  return row;
}

class DiscoverTest : public ::testing::Test {
 protected:
  // By default the relay is a port no fixture row uses, so relay exclusion only shows up in tests
  // that pass their own relay.
  std::vector<ProxyCandidate> candidates(std::uint16_t configured, std::uint16_t relay = kRelayPort) {
    const auto sources = make_sources();
    return discover::candidates(configured, relay, kOwnPid, sources);
  }

  discover::Sources make_sources() {
    discover::Sources s;
    // Each lambda captures the fixture and reads the field when it is called, so the latest values
    // of system_port_, rows_ and names_ are what discovery sees.
    s.system_proxy_port = [this] { return system_port_; };
    s.tcp_rows = [this] { return rows_; };
    // Every lookup is counted, including misses, so a test can prove a pid was never asked about
    // at all.
    s.process_name = [this](std::uint32_t pid) -> std::optional<std::string> {
      ++name_lookups_[pid];
      const auto it = names_.find(pid);
      if (it == names_.end()) return std::nullopt;
      return it->second;
    };
    // Copies the built-in lists so the fixture ranks with the same names and ports as real use; a
    // test may overwrite them afterwards.
    s.known_programs.assign(discover::kKnownPrograms.begin(), discover::kKnownPrograms.end());
    s.well_known_ports.assign(discover::kWellKnownPorts.begin(), discover::kWellKnownPorts.end());
    return s;
  }

  std::optional<std::uint16_t> system_port_;
  // Starts as an empty table rather than nullopt; nullopt means no socket table could be read.
  std::optional<std::vector<TcpRow>> rows_ = std::vector<TcpRow>{};
  std::map<std::uint32_t, std::string> names_;
  std::map<std::uint32_t, int> name_lookups_;
};

// Expected order: 1080 first as configured, 8080 as system proxy, then 9999 and 20171 as known
// clients by port, since a known program outranks its well-known port. Next come 1081 and our own
// 10808 as well-known ports, then 445 and 5000 as plain listeners. Our own 6000, the established
// 7890 and second sightings of 1080 and 8080 are dropped.
TEST_F(DiscoverTest, EveryKindInItsOrderEachSortedByPort) {
  system_port_ = 8080;
  names_ = {{100, "clash-verge.exe"}, {101, "xray.exe"}, {200, "python3.exe"}, {300, "svchost.exe"}};
  rows_ = std::vector<TcpRow>{
      listening(20171, 100),     // known program on a well-known port: KnownClient wins
      listening(9999, 101),      // known program on any port
      listening(5000, 200),      // someone else's port
      listening(10808, kOwnPid), // our own well-known port still counts as WellKnown
      listening(6000, kOwnPid),  // our own other port never does
      listening(1081, 300),      // well-known port of an unknown program
      listening(445, 300),
      established(7890, 300),    // not listening: no candidate
      listening(1080, 300),      // already listed as the configured port
      listening(8080, 200),      // already listed as the system proxy
  };
  EXPECT_EQ(candidates(1080),
            (std::vector<ProxyCandidate>{{1080, Kind::Configured},
                                    {8080, Kind::SystemProxy},
                                    {9999, Kind::KnownClient},
                                    {20171, Kind::KnownClient},
                                    {1081, Kind::WellKnown},
                                    {10808, Kind::WellKnown},
                                    {445, Kind::Listening},
                                    {5000, Kind::Listening}}));
  // Own rows count only through the well-known port list, so their owner's name is never needed.
  EXPECT_EQ(name_lookups_.count(kOwnPid), 0u);  // our own process is never asked about
}

// The relay port is removed from the configured and system proxy settings and from every listener,
// ours or not, leaving only v2rayn's 1080.
TEST_F(DiscoverTest, TheRelayPortIsNeverACandidate) {
  constexpr std::uint16_t kRelay = 7890;  // a well-known port
  system_port_ = kRelay;
  names_ = {{100, "v2rayn.exe"}};
  rows_ = std::vector<TcpRow>{listening(kRelay, kOwnPid), listening(kRelay, 100), listening(1080, 100)};
  EXPECT_EQ(candidates(kRelay, kRelay), (std::vector<ProxyCandidate>{{1080, Kind::KnownClient}}));
}

// Port zero is dropped from the configured port, the system proxy and the socket table alike.
TEST_F(DiscoverTest, PortZeroIsNeverACandidate) {
  system_port_ = 0;
  rows_ = std::vector<TcpRow>{listening(0, 100)};
  EXPECT_TRUE(candidates(0).empty());
}

// A nullopt table yields no listener candidates at all, but the two settings still appear in their
// usual order.
TEST_F(DiscoverTest, WithoutASocketTableOnlyTheSettingsAreLeft) {
  system_port_ = 3128;
  rows_ = std::nullopt;
  EXPECT_EQ(candidates(1080), (std::vector<ProxyCandidate>{{1080, Kind::Configured}, {3128, Kind::SystemProxy}}));
}

// The well-known list is given out of order, yet the result comes sorted by port, and each of the
// three ports keeps its WellKnown kind.
TEST_F(DiscoverTest, WellKnownPortsKeepTheirKindWhateverTheListOrder) {
  rows_ = std::vector<TcpRow>{listening(9050, 300), listening(1082, 300), listening(2080, 300)};
  auto sources = make_sources();
  sources.well_known_ports = {9050, 2080, 1082};
  EXPECT_EQ(discover::candidates(0, kRelayPort, kOwnPid, sources),
            (std::vector<ProxyCandidate>{{1082, Kind::WellKnown}, {2080, Kind::WellKnown}, {9050, Kind::WellKnown}}));
}

struct NameCase {
  const char* name;
  bool known;
};

class KnownNameTest : public DiscoverTest, public ::testing::WithParamInterface<NameCase> {};

// Port 4000 is on neither port list, so a listener on it is KnownClient only by name. Otherwise it
// is plain Listening.
TEST_P(KnownNameTest, ProgramNamesMatchWholeAndWithoutCase) {
  names_ = {{100, GetParam().name}};
  rows_ = std::vector<TcpRow>{listening(4000, 100)};
  const Kind expected = GetParam().known ? Kind::KnownClient : Kind::Listening;
  EXPECT_EQ(candidates(0), (std::vector<ProxyCandidate>{{4000, expected}})) << GetParam().name;
}

// Matching ignores case but needs the whole name: a missing suffix, an extra suffix or an extra
// leading letter all fail, and so does the empty name.
INSTANTIATE_TEST_SUITE_P(Names, KnownNameTest,
                         ::testing::Values(NameCase{"sing-box.exe", true}, NameCase{"SING-BOX.EXE", true},
                                           NameCase{"Hiddify.exe", true}, NameCase{"tun2socks.exe", true},
                                           NameCase{"sing-box", false}, NameCase{"sing-box.exe.old", false},
                                           NameCase{"xsing-box.exe", false}, NameCase{"", false}));

// Established rows are dropped, the duplicate (1080, 9) is kept once, and the rest are sorted by
// port, then by pid.
TEST(DiscoverListeners, ListeningRowsOnlySortedOncePerPair) {
  const std::vector<TcpRow> rows{listening(8080, 7), established(80, 1), listening(1080, 9), listening(8080, 3),
                                 listening(1080, 9), listening(1080, 2)};
  EXPECT_EQ(discover::listeners(rows), (std::vector<Listener>{{1080, 2}, {1080, 9}, {8080, 3}, {8080, 7}}));
}

TEST(DiscoverKinds, NamesUsedInMessages) {
  EXPECT_STREQ(discover::to_string(Kind::Configured), "Configured");
  EXPECT_STREQ(discover::to_string(Kind::SystemProxy), "SystemProxy");
  EXPECT_STREQ(discover::to_string(Kind::KnownClient), "KnownClient");
  EXPECT_STREQ(discover::to_string(Kind::WellKnown), "WellKnown");
  EXPECT_STREQ(discover::to_string(Kind::Listening), "Listening");
}

// A listening socket of this process on loopback, closed at the end.
class OwnListener {
 public:
  // sin_port stays zero from the value-initialisation, so bind takes any free loopback port and
  // getsockname reads back which one. On any failure port_ stays 0, which the test asserts
  // against.
  OwnListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~OwnListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  // -1 marks a socket never opened, so the destructor only closes a descriptor that socket()
  // really returned.
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The system proxy is forced empty so that only the live socket table decides where our own port
// lands.
TEST(DiscoverSystem, OurOwnListenerCountsOnlyUnderAWellKnownPortAndNeverAsTheRelay) {
  OwnListener own_socket;
  ASSERT_NE(own_socket.port(), 0);
  ProcessCache processes;
  auto sources = discover::system_sources(processes);
  sources.system_proxy_port = [] { return std::nullopt; };
  const auto own = static_cast<std::uint32_t>(::getpid());
  // Reports the kind given to our socket's port, or nullopt when discovery does not list it, for
  // the relay port passed in.
  auto listed = [&](std::uint16_t relay) {
    std::optional<Kind> kind;
    for (const auto& c : discover::candidates(0, relay, own, sources))
      if (c.port == own_socket.port()) kind = c.kind;
    return kind;
  };

  // With the shipped lists our port is not well known, and being our own it cannot count as a
  // plain listener either.
  EXPECT_EQ(listed(0), std::nullopt);  // our own port is no Listening candidate
  sources.well_known_ports = {own_socket.port()};
  // Listing the port as well known is enough to make our own socket a candidate.
  EXPECT_EQ(listed(0), Kind::WellKnown);
  // Naming the same port as the relay removes it again, even though it is well known.
  EXPECT_EQ(listed(own_socket.port()), std::nullopt);
#ifndef _WIN32
  EXPECT_EQ(sources.known_programs.front(), "chatvpn");  // names without the Windows suffix here
#endif
}

}  // namespace
