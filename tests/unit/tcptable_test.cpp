#include "tcptable.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::array<std::uint8_t, 4> bytes{a, b, c, d};
  std::uint32_t v;
  std::memcpy(&v, bytes.data(), 4);
  return v;
}

// MIB_TCPTABLE_OWNER_PID as Windows lays it out: DWORD dwNumEntries, then rows
// of six DWORDs (little-endian), addresses in network order, ports in network
// order in the low 16 bits of their DWORD.
struct MibTable {
  Bytes bytes;
  explicit MibTable(std::uint32_t count) { put32(count); }
  void put32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void put_addr(std::uint32_t a) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&a);
    bytes.insert(bytes.end(), p, p + 4);
  }
  void put_port(std::uint16_t port) {
    bytes.insert(bytes.end(), {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 0xEE, 0xEE});
  }
  MibTable& row(const TcpRow& r) {
    put32(r.state);
    put_addr(r.local_addr);
    put_port(r.local_port);
    put_addr(r.remote_addr);
    put_port(r.remote_port);
    put32(r.pid);
    return *this;
  }
};

const TcpRow kListen{tcptable::kStateListen, addr(0, 0, 0, 0), 1080, 0, 0, 4242};
const TcpRow kEstab{tcptable::kStateEstablished, addr(192, 168, 1, 5), 50123, addr(203, 0, 113, 7), 443, 7};
const TcpRow kHighPid{tcptable::kStateEstablished, addr(10, 0, 0, 2), 65535, addr(1, 2, 3, 4), 80, 0xFFFFFFF0};

TEST(OwnerPidTable, ReadsRowsFromTheDocumentedLayout) {
  const auto table = MibTable(3).row(kListen).row(kEstab).row(kHighPid).bytes;
  EXPECT_EQ(table.size(), 4u + 3 * 24);
  EXPECT_EQ(tcptable::parse_owner_pid_table(table), (std::vector<TcpRow>{kListen, kEstab, kHighPid}));

  // Windows may hand out a buffer larger than the rows need.
  auto padded = table;
  padded.resize(padded.size() + 30, 0);
  EXPECT_EQ(tcptable::parse_owner_pid_table(padded)->size(), 3u);
  EXPECT_EQ(tcptable::parse_owner_pid_table(MibTable(0).bytes), std::vector<TcpRow>{});
}

TEST(OwnerPidTable, ShortBufferOrMissingRowGivesNothing) {
  const auto table = MibTable(2).row(kListen).row(kEstab).bytes;
  for (std::size_t len : {0, 1, 3, 4, 27, 28, 51}) {
    EXPECT_EQ(tcptable::parse_owner_pid_table(std::span(table).first(len)), std::nullopt) << len;
  }
  EXPECT_TRUE(tcptable::parse_owner_pid_table(std::span(table).first(52)));
  // A huge row count must neither allocate for it nor read past the end.
  EXPECT_EQ(tcptable::parse_owner_pid_table(MibTable(0xFFFFFFFF).row(kListen).bytes), std::nullopt);
}

// A socket of this test, closed when it ends.
struct Socket {
  int fd = -1;
  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

// Listens on 127.0.0.1 at a port the system picks: that port, 0 on failure.
std::uint16_t listen_on_loopback(Socket& s) {
  s.fd = socket(AF_INET, SOCK_STREAM, 0);
  if (s.fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s.fd, 4) != 0 ||
      getsockname(s.fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return 0;
  return ntohs(sa.sin_port);
}

// Connects to 127.0.0.1:port, over IPv4 or from a dual-stack IPv6 socket to
// ::ffff:127.0.0.1: the local port, 0 on failure (or without IPv6).
std::uint16_t connect_to_loopback(Socket& s, std::uint16_t port, bool dual_stack) {
  s.fd = socket(dual_stack ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (s.fd < 0) return 0;
  if (dual_stack) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
    sockaddr_in6 local{};
    socklen_t len = sizeof local;
    if (connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
      return 0;
    return ntohs(local.sin6_port);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return 0;
  return ntohs(local.sin_port);
}

std::string fixture(const char* name) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/fixtures/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Captured on a little-endian Linux host while process 17084 held: a listener
// on 127.0.0.1:41797 (inode 29657) with one connection from port 53802 (29658,
// accepted as 29659), and a dual-stack listener on [::]:59241 (29660) with one
// IPv4-mapped connection from port 39348 (29661, accepted as 29662) and one from
// [::1]:33808 (29663, accepted as 29664). Inode 286 is another program's
// listener on port 2024; the TIME_WAIT rows have inode 0.
const std::unordered_map<std::uint64_t, std::uint32_t> kOwners{
    {286, 1},         {29657, 17084}, {29658, 17084}, {29659, 17084}, {29660, 17084},
    {29661, 17084},   {29662, 17084}, {29663, 17084}, {29664, 17084},
};
const auto kLoop = addr(127, 0, 0, 1);

// MIB_UDPTABLE_OWNER_PID: dwNumEntries, then rows of three DWORDs (local
// address, local port in the low 16 bits in network order, process).
TEST(UdpOwnerPidTable, ReadsRowsFromTheDocumentedLayout) {
  MibTable table(2);
  table.put_addr(addr(0, 0, 0, 0));
  table.put_port(5353);
  table.put32(4242);
  table.put_addr(addr(192, 168, 1, 5));
  table.put_port(65535);
  table.put32(0xFFFFFFF0);
  EXPECT_EQ(table.bytes.size(), 4u + 2 * 12);
  const TcpRow first{0, addr(0, 0, 0, 0), 5353, 0, 0, 4242};
  const TcpRow second{0, addr(192, 168, 1, 5), 65535, 0, 0, 0xFFFFFFF0};
  EXPECT_EQ(tcptable::parse_udp_owner_pid_table(table.bytes), (std::vector<TcpRow>{first, second}));
  EXPECT_EQ(tcptable::parse_udp_owner_pid_table(MibTable(0).bytes), std::vector<TcpRow>{});
  // Cut anywhere short of the last row, or a count beyond the rows: nothing.
  for (std::size_t len : {0u, 3u, 4u + 12u + 11u})
    EXPECT_EQ(tcptable::parse_udp_owner_pid_table(std::span(table.bytes).first(len)), std::nullopt) << len;
  EXPECT_EQ(tcptable::parse_udp_owner_pid_table(MibTable(3).bytes), std::nullopt);
}

// The UDP owners: a sender's event first, else the port's row in the UDP table.
TEST(TcpOwnerTable, ServesUdpFlowsFromEventsThenTheUdpTable) {
  int snapshots = 0;
  TcpOwnerTable owners(
      [&]() -> std::optional<std::vector<TcpRow>> {
        ++snapshots;
        return tcptable::parse_udp_owner_pid_table([] {
          MibTable t(1);
          t.put_addr(0);
          t.put_port(40001);
          t.put32(77);
          return t.bytes;
        }());
      },
      &TcpClock::now, [](const platform::SocketAddresses&) { return platform::SocketOwner{}; });
  owners.note_connect({0, 40000, addr(198, 51, 100, 7), 3478}, 55);
  EXPECT_EQ(owners.owner_of({0, 40000, addr(198, 51, 100, 7), 3478}), 55u);
  EXPECT_EQ(snapshots, 0);
  EXPECT_EQ(owners.owner_of({0, 40001, addr(198, 51, 100, 7), 3478}), 77u);
  EXPECT_EQ(owners.owner_of({0, 40002, addr(198, 51, 100, 7), 3478}), std::nullopt);
}

TEST(ProcNetTcp, ReadsCapturedTable) {
  const auto rows = tcptable::parse_proc_net_tcp(fixture("proc_net_tcp.txt"), kOwners);
  const std::vector<TcpRow> want{
      {tcptable::kStateListen, 0, 2024, 0, 0, 1},
      {tcptable::kStateListen, kLoop, 41797, 0, 0, 17084},
      {tcptable::kStateEstablished, kLoop, 41797, kLoop, 53802, 17084},
      {tcptable::kStateEstablished, kLoop, 53802, kLoop, 41797, 17084},
  };
  EXPECT_EQ(rows, want);

  // Without known owners nothing is listed.
  EXPECT_EQ(tcptable::parse_proc_net_tcp(fixture("proc_net_tcp.txt"), {}), std::vector<TcpRow>{});
}

TEST(ProcNetTcp, KeepsOnlyIpv4MappedRowsOfTcp6) {
  const auto rows = tcptable::parse_proc_net_tcp(fixture("proc_net_tcp6.txt"), kOwners, true);
  const std::vector<TcpRow> want{
      {tcptable::kStateEstablished, kLoop, 59241, kLoop, 39348, 17084},
      {tcptable::kStateEstablished, kLoop, 39348, kLoop, 59241, 17084},
  };
  EXPECT_EQ(rows, want);
}

TEST(ProcNetTcp, MalformedTextGivesNothing) {
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const std::string good = "   0: 0100007F:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000  0 0 29657 1\n";
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"header and a row", header + good, true},
      {"header only", header, true},
      {"blank line at the end", header + good + "\n", true},
      {"empty", "", false},
      {"no header", good, false},
      {"too few fields", header + "   0: 0100007F:0050 00000000:0000 0A\n", false},
      {"address not hex", header + "   0: 0100007G:0050 00000000:0000 0A 0:0 0:0 0 0 0 29657 1\n", false},
      {"address too short", header + "   0: 100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0 29657 1\n", false},
      {"port missing", header + "   0: 0100007F 00000000:0000 0A 0:0 0:0 0 0 0 29657 1\n", false},
      {"unknown state", header + "   0: 0100007F:0050 00000000:0000 0C 0:0 0:0 0 0 0 29657 1\n", false},
      {"inode not a number", header + "   0: 0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0 -1 1\n", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tcptable::parse_proc_net_tcp(c.text, kOwners).has_value(), c.ok) << c.what;
}

TEST(RowsOf, ReadsEitherForm) {
  platform::TcpRowsSnapshot win;
  win.format = platform::TcpRowsSnapshot::Format::OwnerPidTable;
  win.table = MibTable(1).row(kEstab).bytes;
  EXPECT_EQ(tcptable::rows_of(win), std::vector<TcpRow>{kEstab});
  win.table.resize(20);
  EXPECT_EQ(tcptable::rows_of(win), std::nullopt);

  platform::TcpRowsSnapshot lin;
  lin.format = platform::TcpRowsSnapshot::Format::ProcNetTcp;
  lin.tcp = fixture("proc_net_tcp.txt");
  lin.tcp6 = fixture("proc_net_tcp6.txt");
  lin.socket_owners.assign(kOwners.begin(), kOwners.end());
  const auto rows = tcptable::rows_of(lin);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 6u);
  lin.tcp6 = "garbage";
  EXPECT_EQ(tcptable::rows_of(lin), std::nullopt);
}

struct FakeClock {
  TcpClock::time_point t = TcpClock::time_point{} + std::chrono::hours(24);
  auto fn() {
    return [this] { return t; };
  }
};

// A row source whose table the test changes, and that can be told to fail.
struct FakeSource {
  std::vector<TcpRow> rows;
  bool fails = false;
  int calls = 0;
  TcpOwnerTable::RowSource fn() {
    return [this]() -> std::optional<std::vector<TcpRow>> {
      ++calls;
      if (fails) return std::nullopt;
      return rows;
    };
  }
  void own(std::uint16_t port, std::uint32_t pid) { rows.push_back({tcptable::kStateEstablished, 0, port, 0, 0, pid}); }
};

using std::chrono::milliseconds;

TEST(TcpOwnerTable, FirstLookupTakesASnapshotThatAnswersFor250Ms) {
  struct Case {
    int later_ms;
    int want_calls;
  };
  const Case cases[] = {{0, 1}, {249, 1}, {250, 2}, {1000, 2}, {-100, 1}};
  for (const auto& c : cases) {
    FakeSource src;
    src.own(50000, 11);
    FakeClock clock;
    TcpOwnerTable table(src.fn(), clock.fn());
    EXPECT_EQ(table.owner_of_port(50000), 11u);
    EXPECT_EQ(src.calls, 1);
    clock.t += milliseconds(c.later_ms);
    EXPECT_EQ(table.owner_of_port(50000), 11u);
    EXPECT_EQ(src.calls, c.want_calls) << c.later_ms;
  }
}

TEST(TcpOwnerTable, PortMissingFromAFreshSnapshotForcesANewOne) {
  FakeSource src;
  src.own(50000, 11);
  FakeClock clock;
  TcpOwnerTable table(src.fn(), clock.fn());
  ASSERT_EQ(table.owner_of_port(50000), 11u);
  clock.t += milliseconds(90);
  src.own(50001, 12);  // opened 10 ms before the lookup
  clock.t += milliseconds(10);
  EXPECT_EQ(table.owner_of_port(50001), 12u);
  EXPECT_EQ(src.calls, 2);
  EXPECT_EQ(table.owner_of_port(50002), std::nullopt);
  EXPECT_EQ(src.calls, 3);
}

// A storm of packets from a port nobody owns (yet) costs one snapshot per
// 250 ms, not one per packet.
TEST(TcpOwnerTable, APortAFreshSnapshotMissedIsNotLookedForAgainUntilItAges) {
  FakeSource src;
  src.own(50000, 11);
  FakeClock clock;
  TcpOwnerTable table(src.fn(), clock.fn());
  EXPECT_EQ(table.owner_of_port(50009), std::nullopt);
  EXPECT_EQ(src.calls, 1);
  for (int i = 0; i < 20; ++i) {
    clock.t += milliseconds(10);
    EXPECT_EQ(table.owner_of_port(50009), std::nullopt);
  }
  EXPECT_EQ(src.calls, 1);
  EXPECT_EQ(table.owner_of_port(50000), 11u);  // the same snapshot answers other ports
  src.own(50009, 13);
  clock.t += milliseconds(50);  // 250 ms after the snapshot
  EXPECT_EQ(table.owner_of_port(50009), 13u);
  EXPECT_EQ(src.calls, 2);
}

TEST(TcpOwnerTable, FailedSnapshotKeepsThePreviousOneForItsPorts) {
  FakeSource src;
  src.own(50000, 11);
  FakeClock clock;
  TcpOwnerTable table(src.fn(), clock.fn());
  ASSERT_EQ(table.owner_of_port(50000), 11u);

  src.fails = true;
  clock.t += milliseconds(100);
  EXPECT_EQ(table.owner_of_port(50001), std::nullopt);
  clock.t += milliseconds(100);
  EXPECT_EQ(table.owner_of_port(50000), 11u);  // old snapshot, 200 ms old
  EXPECT_EQ(src.calls, 2);
  clock.t += milliseconds(50);
  EXPECT_EQ(table.owner_of_port(50000), std::nullopt);  // stale, and the new one fails
  EXPECT_EQ(src.calls, 3);
}

TEST(TcpOwnerTable, LaterRowWinsAndEmptySnapshotIsNeverTrusted) {
  FakeSource src;
  src.own(50000, 11);
  src.own(50000, 12);
  FakeClock clock;
  TcpOwnerTable table(src.fn(), clock.fn());
  EXPECT_EQ(table.owner_of_port(50000), 12u);

  FakeSource empty;
  TcpOwnerTable none(empty.fn(), clock.fn());
  EXPECT_EQ(none.owner_of_port(1), std::nullopt);
  EXPECT_EQ(none.owner_of_port(1), std::nullopt);
  EXPECT_EQ(empty.calls, 2);
}

// The real table: a connection this test opens on loopback belongs to this process.
TEST(TcpOwnerTable, FindsOurOwnSocketsOnThisSystem) {
  Socket listener, client;
  const std::uint16_t server_port = listen_on_loopback(listener);
  ASSERT_NE(server_port, 0);
  const std::uint16_t client_port = connect_to_loopback(client, server_port, false);
  ASSERT_NE(client_port, 0);

  TcpOwnerTable table;
  const auto me = static_cast<std::uint32_t>(getpid());
  EXPECT_EQ(table.owner_of_port(client_port), me);
  EXPECT_EQ(table.owner_of_port(server_port), me);

  const auto rows = tcptable::system_rows();
  ASSERT_TRUE(rows);
  bool listening = false;
  for (const auto& r : *rows)
    listening |= r.local_port == server_port && r.state == tcptable::kStateListen && r.pid == me;
  EXPECT_TRUE(listening);
}

TEST(TcpOwnerTable, FindsDualStackSocketsTalkingIpv4) {
  Socket listener, client;
  const std::uint16_t server_port = listen_on_loopback(listener);
  ASSERT_NE(server_port, 0);
  const std::uint16_t client_port = connect_to_loopback(client, server_port, true);
  if (client.fd < 0) GTEST_SKIP() << "no IPv6 here";
  ASSERT_NE(client_port, 0);

  TcpOwnerTable table;
  EXPECT_EQ(table.owner_of_port(client_port), static_cast<std::uint32_t>(getpid()));
}

}  // namespace

namespace {

using Answer = platform::SocketOwner::Answer;

// A socket lookup that answers what the test says and counts its calls.
struct FakeLookup {
  platform::SocketOwner answer;
  int calls = 0;
  TcpOwnerTable::SocketLookup fn() {
    return [this](const platform::SocketAddresses&) {
      ++calls;
      return answer;
    };
  }
};

const ConnectionKey kConnection{addr(203, 0, 113, 1), 50000, addr(198, 51, 100, 7), 443};

}  // namespace

// The packet path's lookup: a connect event's note, then the platform's
// socket lookup, then (where there is none) the port's row in the table.
TEST(TcpOwnerTable, OwnerOfAConnectionAsksTheFirstSourceThatKnows) {
  struct Case {
    const char* what;
    bool noted;
    platform::SocketOwner lookup;
    std::optional<std::uint32_t> want;
    int want_lookups;
    int want_snapshots;
  };
  const Case cases[] = {
      {"connect event noted", true, {Answer::Found, 22}, 33u, 0, 0},
      {"socket lookup finds it", false, {Answer::Found, 22}, 22u, 1, 0},
      {"socket lookup does not know it", false, {Answer::Unknown, 0}, std::nullopt, 1, 0},
      {"no socket lookup here: the table", false, {Answer::NotOffered, 0}, 11u, 1, 1},
  };
  for (const Case& c : cases) {
    FakeSource src;
    src.own(kConnection.local_port, 11);
    FakeClock clock;
    FakeLookup lookup{c.lookup};
    TcpOwnerTable table(src.fn(), clock.fn(), lookup.fn());
    if (c.noted) table.note_connect(kConnection, 33);
    table.note_connect({kConnection.local_addr, kConnection.local_port, kConnection.remote_addr, 80}, 44);
    EXPECT_EQ(table.owner_of(kConnection), c.want) << c.what;
    EXPECT_EQ(lookup.calls, c.want_lookups) << c.what;
    EXPECT_EQ(src.calls, c.want_snapshots) << c.what;
  }
}

TEST(TcpOwnerTable, ASocketLookupMissIsHeldFor200MsOrUntilItsEventComes) {
  FakeSource src;
  FakeClock clock;
  FakeLookup lookup{{Answer::Unknown, 0}};
  TcpOwnerTable table(src.fn(), clock.fn(), lookup.fn());
  EXPECT_EQ(table.owner_of(kConnection), std::nullopt);
  clock.t += milliseconds(199);
  EXPECT_EQ(table.owner_of(kConnection), std::nullopt);
  EXPECT_EQ(lookup.calls, 1);
  clock.t += milliseconds(1);
  lookup.answer = {Answer::Found, 22};
  EXPECT_EQ(table.owner_of(kConnection), 22u);
  EXPECT_EQ(lookup.calls, 2);

  lookup.answer = {Answer::Unknown, 0};
  const ConnectionKey other{kConnection.local_addr, 50001, kConnection.remote_addr, 443};
  EXPECT_EQ(table.owner_of(other), std::nullopt);
  table.note_connect(other, 55);
  EXPECT_EQ(table.owner_of(other), 55u);
  EXPECT_EQ(src.calls, 0);
}

TEST(TcpOwnerTable, KeepsTheNewestConnectEventsOnly) {
  FakeSource src;
  FakeClock clock;
  FakeLookup lookup{{Answer::Unknown, 0}};
  TcpOwnerTable table(src.fn(), clock.fn(), lookup.fn());
  auto key = [](std::size_t i) {
    return ConnectionKey{addr(203, 0, 113, 1), static_cast<std::uint16_t>(i % 60000 + 1024),
                         addr(198, 51, 100, static_cast<std::uint8_t>(i / 60000)), 443};
  };
  for (std::size_t i = 0; i <= TcpOwnerTable::kConnectsKept; ++i) table.note_connect(key(i), 7);
  table.note_connect(key(5), 9);  // noted again: a new owner, not a second place in line
  EXPECT_EQ(table.owner_of(key(0)), std::nullopt);
  EXPECT_EQ(table.owner_of(key(1)), 7u);
  EXPECT_EQ(table.owner_of(key(5)), 9u);
  EXPECT_EQ(table.owner_of(key(TcpOwnerTable::kConnectsKept)), 7u);
}

// The kernel's socket diagnostics on this system: our own loopback
// connections, plain and dual-stack, are found; the index is rebuilt in the
// background, so the lookup is asked again a bounded number of times.
TEST(SocketOwner, FindsOurOwnConnectionsThroughSocketDiagnostics) {
  Socket listener, plain, dual;
  const std::uint16_t server_port = listen_on_loopback(listener);
  ASSERT_NE(server_port, 0);
  const std::uint16_t plain_port = connect_to_loopback(plain, server_port, false);
  ASSERT_NE(plain_port, 0);
  const std::uint16_t dual_port = connect_to_loopback(dual, server_port, true);
  if (dual.fd >= 0) {
    ASSERT_NE(dual_port, 0);  // without IPv6 only the plain one is asked for
  }

  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  const auto find = [&](std::uint16_t local_port) {
    platform::SocketOwner got;
    for (int i = 0; i < 500 && got.answer != Answer::Found; ++i) {
      got = platform::socket_owner({loopback, local_port, loopback, server_port});
      if (got.answer != Answer::Found) usleep(10000);
    }
    return got;
  };
  const auto me = static_cast<std::uint32_t>(getpid());
  const auto found = find(plain_port);
  EXPECT_EQ(found.answer, Answer::Found);
  EXPECT_EQ(found.pid, me);
  if (dual_port != 0) {
    const auto found_dual = find(dual_port);
    EXPECT_EQ(found_dual.answer, Answer::Found);
    EXPECT_EQ(found_dual.pid, me);
  }
  // A connection that does not exist is not made up.
  const auto none = platform::socket_owner({loopback, 1, loopback, server_port});
  EXPECT_EQ(none.answer, Answer::Unknown);
}
