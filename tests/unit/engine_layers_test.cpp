// The engine's four capture loops over a packet driver library made for the
// test (engine_fake_divert.cpp): packets and events go in through the
// library's queues, and what the engine sends back on each handle is looked
// at. Programs are real processes started here under the names the rules
// speak of (copies of sleep), so the engine finds their names as it does in
// the running program.

#include "engine.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "checksum.h"
#include "engine_fake_divert.h"
#include "engine_layers.h"

// Passed to posix_spawn so the copies of sleep inherit the test's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The port the engine is started with. Redirected packets must arrive at it, and the start log
// line names it.
constexpr std::uint16_t kRelayPort = 34567;
// The same order as the fake library's filter list, so these index its per-layer arrays.
constexpr int kSocket = 0, kNetwork = 1, kUdp = 2, kIpv6 = 3;

std::uint32_t ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;  // network byte order
}

// Reads a big-endian 16-bit field: bytes 0xC3 0x50 give 50000.
std::uint16_t be16(const Bytes& p, std::size_t at) { return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]); }

void put16(Bytes& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}

// Copies the four bytes as stored, since ip() already returns network order.
void put_addr(Bytes& p, std::size_t at, std::uint32_t addr) { std::memcpy(p.data() + at, &addr, 4); }

std::uint32_t addr_at(const Bytes& p, std::size_t at) {
  std::uint32_t a = 0;
  std::memcpy(&a, p.data() + at, 4);
  return a;
}

// Writes a 20-byte IPv4 header (version 4, length 5 words, the Don't Fragment bit, TTL 64) and
// appends the transport bytes. It then sets the total length from the final size and fills the
// checksums. Source and destination lie at offsets 12 and 16.
Bytes ipv4(std::uint8_t proto, const char* src, const char* dst, const Bytes& transport) {
  Bytes p = {0x45, 0, 0, 0, 0x1c, 0x46, 0x40, 0, 64, proto, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  put_addr(p, 12, ip(src));
  put_addr(p, 16, ip(dst));
  p.insert(p.end(), transport.begin(), transport.end());
  put16(p, 2, static_cast<std::uint16_t>(p.size()));
  checksum::fill(p);
  return p;
}

// Builds a 20-byte TCP header with data offset 5 and the flags byte at offset 13. 0x02 is SYN,
// 0x10 ACK and 0x12 SYN with ACK.
Bytes tcp(const char* src, std::uint16_t sport, const char* dst, std::uint16_t dport, std::uint8_t flags) {
  Bytes t = {0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 0x50, flags, 0xff, 0xff, 0, 0, 0, 0};
  put16(t, 0, sport);
  put16(t, 2, dport);
  return ipv4(6, src, dst, t);
}

// The UDP length field covers the 8-byte header plus the payload, e.g. 13 for a 5-byte payload.
Bytes udp(const char* src, std::uint16_t sport, const char* dst, std::uint16_t dport, const Bytes& payload) {
  Bytes u(8);
  put16(u, 0, sport);
  put16(u, 2, dport);
  put16(u, 4, static_cast<std::uint16_t>(8 + payload.size()));
  u.insert(u.end(), payload.begin(), payload.end());
  return ipv4(17, src, dst, u);
}

// An IPv6 TCP SYN from `port` (addresses 2001:db8::1 -> 2001:db8::2).
Bytes syn6(std::uint16_t port) {
  // Builds a 40-byte IPv6 header with payload length 20, next header 6 (TCP) and hop limit 64,
  // followed by a 20-byte TCP SYN. Ports sit at offsets 40 and 42, the data offset at 52 and the
  // flags at 53.
  Bytes p(60, 0);
  p[0] = 0x60;
  put16(p, 4, 20);
  p[6] = 6;
  p[7] = 64;
  p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8, p[23] = 1;
  p[24] = 0x20, p[25] = 0x01, p[26] = 0x0d, p[27] = 0xb8, p[39] = 2;
  put16(p, 40, port);
  put16(p, 42, 443);
  p[52] = 0x50;
  p[53] = 0x02;
  checksum::fill(p);
  return p;
}

// A missing file reads as an empty vector; the DNS test asserts the fixture is not empty.
Bytes fixture(const char* name) {
  std::ifstream in(fs::path(QM_SOURCE_DIR) / "tests/fixtures" / name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Interface 7 is checked to be carried into reflected packets. Setting all three checksum flags
// means the fake library computes nothing unless the engine clears them.
DivertAddress outbound_record() {
  DivertAddress a{};
  a.outbound = 1;
  a.impostor = 1;  // kept through a rewrite
  a.ip_checksum = a.tcp_checksum = a.udp_checksum = 1;
  a.network.if_idx = 7;
  return a;
}

// A socket-layer connect event; addresses in the IPv4-mapped form.
DivertAddress connect_event(std::uint32_t pid, std::uint8_t protocol, const char* local, std::uint16_t local_port,
                            const char* remote, std::uint16_t remote_port) {
  DivertAddress a{};
  a.layer = 3;
  a.event = windivert::kEventConnect;
  a.outbound = 1;
  a.socket.process_id = pid;
  a.socket.protocol = protocol;
  a.socket.local_port = local_port;
  a.socket.remote_port = remote_port;
  auto fill = [](std::uint32_t (&words)[4], const char* text) {
    in6_addr v6{};
    if (inet_pton(AF_INET6, text, &v6) == 1) {
      for (int i = 0; i < 4; ++i) {
        std::uint32_t w = 0;
        // Word i takes bytes 12-4i to 15-4i of the IPv6 address, so word 3 holds its first four
        // bytes.
        std::memcpy(&w, v6.s6_addr + 12 - 4 * i, 4);
        words[i] = ntohl(w);
      }
      return;
    }
    words[0] = ntohl(ip(text));
    words[1] = 0x0000FFFF;
    words[2] = words[3] = 0;
  };
  fill(a.socket.local_addr, local);
  fill(a.socket.remote_addr, remote);
  return a;
}

// Running copies of sleep, one per program name.
class Programs {
 public:
  // Like the decide test's helper, but each copy sleeps 120 seconds.
  explicit Programs(const std::vector<std::string>& names) {
    dir_ = fs::temp_directory_path() / ("qm-engine-layers-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    for (const auto& name : names) {
      const fs::path exe = dir_ / name;
      fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
      std::string path = exe.string(), seconds = "120";
      char* argv[] = {path.data(), seconds.data(), nullptr};
      pid_t pid = 0;
      if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) == 0) pids_[name] = pid;
    }
  }
  ~Programs() {
    for (auto& [name, pid] : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Uses at(), so an unknown or unstarted name throws instead of giving 0.
  std::uint32_t pid(const std::string& name) const { return static_cast<std::uint32_t>(pids_.at(name)); }

 private:
  fs::path dir_;
  std::map<std::string, pid_t> pids_;
};

Rule rule(std::string name, Action action, Match match) {
  Rule r;
  r.name = std::move(name);
  r.action = action;
  r.match = std::move(match);
  return r;
}

// A monotonic clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(1000);
  ClockFn fn() const {
    return [s = seconds] { return MonotonicClock::time_point(std::chrono::seconds(s->load())); };
  }
  MonotonicClock::time_point now() const { return MonotonicClock::time_point(std::chrono::seconds(seconds->load())); }
};

class EngineLayers : public testing::Test {
 protected:
  // Installs the fake library as WinDivert.dll with a one-byte WinDivert64.sys beside it and loads
  // it through windivert::load. RTLD_NOLOAD then returns the handle of that already-loaded library
  // without loading a second copy. The panel taken from it is therefore the one the engine uses.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("qm-engine-divert-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    fs::copy_file(ENGINE_FAKE_DIVERT, dir_ / "WinDivert.dll", fs::copy_options::overwrite_existing);
    std::ofstream(dir_ / "WinDivert64.sys").put('\0');
    const auto loaded = windivert::load(dir_ / "WinDivert.dll");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    void* lib = dlopen((dir_ / "WinDivert.dll").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    auto control = reinterpret_cast<FakeDivertControl* (*)()>(dlsym(lib, "fake_divert_control"));
    ASSERT_NE(control, nullptr);
    fake_ = control();
    programs_ = new Programs({"Firefox.exe", "curl.exe", "wget.exe", "vpnagent.exe"});
  }
  static void TearDownTestSuite() {
    delete programs_;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Default direct, with one rule per kind the tests need: proxied, direct and blocked host names,
  // a program with a port, a program alone, and proxied and blocked addresses.
  static Config config() {
    Config c;
    c.route_browsers = true;
    c.block_quic_for_proxied = true;
    c.suppress_ipv6_for_proxied = true;
    // Keeps the UDP handle on the DNS/QUIC filter; EngineUdp turns this on.
    c.udp_through_tunnel = false;  // the UDP layer as it was before programs' UDP was routed
    c.default_action = Action::direct;
    c.browser_processes = {"firefox.exe"};
    c.excluded_processes = {"vpnagent.exe"};
    c.rules = {
        rule("proxied-site", Action::proxy, Match{{}, {"www.example.test"}, {}, {}}),
        rule("direct-site", Action::direct, Match{{}, {"direct.example.test"}, {}, {}}),
        rule("blocked-site", Action::block, Match{{}, {"blocked.example.test"}, {}, {}}),
        rule("curl-alt", Action::proxy, Match{{"curl.exe"}, {}, {}, {8443}}),
        rule("wget-all", Action::proxy, Match{{"wget.exe"}, {}, {}, {}}),
        rule("net-proxy", Action::proxy, Match{{}, {}, {"203.0.113.20"}, {}}),
        rule("net-block", Action::block, Match{{}, {}, {"203.0.113.30"}, {}}),
    };
    return c;
  }

  // reset() expects no handle open, which holds because TearDown stops the engine after every
  // test. Each test gets a fresh state on the manual clock.
  void SetUp() override {
    ASSERT_NE(fake_, nullptr);
    fake_->reset();
    state_ = SharedState::create(config(), clock_.fn());
  }

  // Also runs for tests that never started the engine or already stopped it; a stop on such an
  // engine does nothing, as the start test shows.
  void TearDown() override { engine::stop(engine_); }

  // Returns only once all four loops have entered their first receive. Packets fed after this are
  // then certain to be taken by a running loop.
  void start() {
    auto started = engine::start(state_, kRelayPort);
    ASSERT_TRUE(started.ok()) << started.error();
    engine_ = std::move(*started);
    // Every layer waits in its first receive.
    std::unique_lock lock(fake_->mu);
    ASSERT_TRUE(fake_->cv.wait_for(lock, 5s, [] {
      return fake_->recv_calls[0] >= 1 && fake_->recv_calls[1] >= 1 && fake_->recv_calls[2] >= 1 &&
             fake_->recv_calls[3] >= 1;
    }));
  }

  // Hands one packet (or event) to a layer, waits until the engine is done
  // with it (back in its next receive, after any receive errors queued
  // first) and returns what it sent meanwhile.
  std::vector<FakeDivertPacket> feed(int layer, const Bytes& bytes, const DivertAddress& addr) {
    // Each queued receive error makes the loop enter one more receive before it gets the packet,
    // so the baseline adds them. With 3 calls counted and 2 errors queued, the baseline is 5: the
    // errors bring the count to 5, and 6 means the packet was handled.
    std::unique_lock lock(fake_->mu);
    const int calls = fake_->recv_calls[layer] + static_cast<int>(fake_->recv_errors[layer].size());
    const std::size_t sent = fake_->sent.size();
    fake_->incoming[layer].push_back({layer, bytes, addr});
    fake_->cv.notify_all();
    EXPECT_TRUE(fake_->cv.wait_for(lock, 5s, [&] { return fake_->recv_calls[layer] > calls; }));
    // Only sends made after the packet was queued are returned.
    return std::vector<FakeDivertPacket>(fake_->sent.begin() + static_cast<std::ptrdiff_t>(sent), fake_->sent.end());
  }

  // Fed to the layer and passed on exactly as it came.
  void expect_passed_unchanged(int layer, const Bytes& bytes, const DivertAddress& addr, const char* what) {
    const auto out = feed(layer, bytes, addr);
    ASSERT_EQ(out.size(), 1u) << what;
    EXPECT_EQ(out[0].layer, layer) << what;
    EXPECT_EQ(out[0].bytes, bytes) << what;
    EXPECT_EQ(out[0].addr.outbound, addr.outbound) << what;
  }

  void expect_dropped(int layer, const Bytes& bytes, const DivertAddress& addr, const char* what) {
    EXPECT_TRUE(feed(layer, bytes, addr).empty()) << what;
  }

  // Builds an entry owned by curl.exe with the client address left at its default.
  NatEntry entry_to(const char* dest, std::uint16_t port, NatVerdict verdict = NatVerdict::Redirect) {
    NatEntry e;
    e.process = "curl.exe";
    e.dest_addr = ip(dest);
    e.dest_port = port;
    e.verdict = verdict;
    return e;
  }

  // Suite-wide: the library copy's directory, its panel and the started programs. The clock, state
  // and engine are per test.
  static inline fs::path dir_;
  static inline FakeDivertControl* fake_ = nullptr;
  static inline Programs* programs_ = nullptr;
  ManualClock clock_;
  std::shared_ptr<SharedState> state_;
  engine::Interceptor engine_;
};

// --- start and stop -------------------------------------------------------------

TEST_F(EngineLayers, StartOpensTheFourHandlesAndStopReleasesThem) {
  // Stdout is captured so the start, layer-closed and stop log lines can be checked.
  testing::internal::CaptureStdout();
  start();
  EXPECT_TRUE(engine_.running());
  {
    std::lock_guard lock(fake_->mu);
    ASSERT_EQ(fake_->opened.size(), 4u);
    // Opens happen in layer order; only the socket handle uses driver layer 3, with its own flags.
    // Priorities fall from 1000 to 700.
    const FakeDivertOpen expected[4] = {
        {std::string(windivert::kFilterSocket), 3, 1000, 5},
        {std::string(windivert::kFilterNetwork), 0, 900, 0},
        {std::string(windivert::kFilterUdp), 0, 800, 0},
        {std::string(windivert::kFilterIpv6), 0, 700, 0},
    };
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(fake_->opened[i].filter, expected[i].filter);
      EXPECT_EQ(fake_->opened[i].layer, expected[i].layer);
      EXPECT_EQ(fake_->opened[i].priority, expected[i].priority);
      EXPECT_EQ(fake_->opened[i].flags, expected[i].flags);
    }
    // Three parameters per handle in open order: entry i belongs to layer i/3 and is parameter
    // i%3. Entry 4, for example, is layer 1, parameter 1, value 2000.
    ASSERT_EQ(fake_->params.size(), 12u);
    for (int i = 0; i < 12; ++i) {
      const std::uint64_t values[3] = {8192, 2000, 16777216};
      EXPECT_EQ(fake_->params[i].layer, i / 3);
      EXPECT_EQ(fake_->params[i].param, i % 3);
      EXPECT_EQ(fake_->params[i].value, values[i % 3]);
    }
  }
  engine::stop(engine_);
  EXPECT_FALSE(engine_.running());
  engine::stop(engine_);  // a second stop does nothing
  const std::string log = testing::internal::GetCapturedStdout();
  {
    std::lock_guard lock(fake_->mu);
    // Every handle is shut down in layer order before the four closes.
    EXPECT_EQ(fake_->shutdowns, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(fake_->closes, 4);
  }
  EXPECT_NE(log.find("перехват запущен: слои SOCKET, NETWORK и UDP, приёмник на порту 34567"), std::string::npos);
  EXPECT_NE(log.find("слой SOCKET закрыт драйвером, наблюдение прекращено"), std::string::npos);
  EXPECT_NE(log.find("слой NETWORK закрыт драйвером, перехват прекращён"), std::string::npos);
  EXPECT_NE(log.find("слой IPv6 закрыт драйвером"), std::string::npos);
  const auto stopped = log.find("перехват остановлен, драйвер отпущен");
  ASSERT_NE(stopped, std::string::npos);
  // The stop line appears once, even after two stops, and no layer-closed line follows it, so the
  // layer threads have ended before stop reports.
  EXPECT_EQ(log.find("перехват остановлен", stopped + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("закрыт драйвером", stopped), std::string::npos) << "threads must end before the stop line";
}

TEST_F(EngineLayers, DestroyingARunningEngineStopsIt) {
  start();
  { engine::Interceptor gone = std::move(engine_); }
  std::lock_guard lock(fake_->mu);
  EXPECT_EQ(fake_->closes, 4);
}

// Opens run in layer order and stop at the failing one. For layer 2 that means 3 opens and 2
// closes, since every handle opened earlier is closed. No receive loop has started, and the error
// carries the layer's own prefix.
TEST_F(EngineLayers, OpenFailureNamesTheLayerAndClosesWhatWasOpened) {
  const char* prefixes[4] = {"слой SOCKET: ", "слой NETWORK: ", "перехват UDP: ", "слой IPv6: "};
  for (int layer = 0; layer < 4; ++layer) {
    fake_->reset();
    fake_->fail_open_layer = layer;
    fake_->fail_open_code = windivert::kErrorAccessDenied;
    auto started = engine::start(state_, kRelayPort);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(),
              std::string(prefixes[layer]) + "нет прав администратора — запустите программу с повышением");
    std::lock_guard lock(fake_->mu);
    EXPECT_EQ(fake_->opened.size(), static_cast<std::size_t>(layer + 1));
    EXPECT_EQ(fake_->closes, layer);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(fake_->recv_calls[i], 0) << "no layer runs";
  }
}

// --- NETWORK layer --------------------------------------------------------------

TEST_F(EngineLayers, RedirectedConnectionIsReflectedBothWays) {
  start();
  // The entry is put in directly; moving the clock shows that handling a packet refreshes
  // last_seen.
  state_->nat.insert(50000, entry_to("203.0.113.10", 443));
  clock_.seconds->fetch_add(100);

  const auto out = feed(kNetwork, tcp("203.0.113.1", 50000, "203.0.113.10", 443, 0x02), outbound_record());
  ASSERT_EQ(out.size(), 1u);
  const Bytes& to_relay = out[0].bytes;
  EXPECT_EQ(addr_at(to_relay, 12), ip("203.0.113.10"));
  EXPECT_EQ(addr_at(to_relay, 16), ip("203.0.113.1"));
  EXPECT_EQ(be16(to_relay, 20), 50000);
  EXPECT_EQ(be16(to_relay, 22), kRelayPort);
  EXPECT_FALSE(out[0].addr.outbound);
  EXPECT_TRUE(out[0].addr.impostor);
  EXPECT_EQ(out[0].addr.network.if_idx, 7u);
  auto right = checksum::verify(to_relay);
  EXPECT_TRUE(right.ip && right.tcp);
  EXPECT_EQ(state_->nat.get(50000)->last_seen, clock_.now());

  clock_.seconds->fetch_add(100);
  const auto back = feed(kNetwork, tcp("203.0.113.1", kRelayPort, "203.0.113.10", 50000, 0x12), outbound_record());
  ASSERT_EQ(back.size(), 1u);
  const Bytes& to_client = back[0].bytes;
  EXPECT_EQ(addr_at(to_client, 12), ip("203.0.113.10"));
  EXPECT_EQ(addr_at(to_client, 16), ip("203.0.113.1"));
  EXPECT_EQ(be16(to_client, 20), 443);
  EXPECT_EQ(be16(to_client, 22), 50000);
  EXPECT_FALSE(back[0].addr.outbound);
  right = checksum::verify(to_client);
  EXPECT_TRUE(right.ip && right.tcp);
  EXPECT_EQ(state_->nat.get(50000)->last_seen, clock_.now());

  // Both packets are counted as received and as rewritten.
  EXPECT_EQ(state_->packets_from_driver(), 2u);
  EXPECT_EQ(state_->rewritten_packets(), 2u);
}

// Only a whole packet can be rewritten: a fragment's bytes after the first
// are no TCP header, and a packet the driver cut short would go out cut.
TEST_F(EngineLayers, FragmentsAndCutPacketsOfARedirectedConnectionPassAsTheyCame) {
  start();
  state_->nat.insert(50000, entry_to("203.0.113.10", 443));
  const Bytes whole = tcp("203.0.113.1", 50000, "203.0.113.10", 443, 0x10);
  struct Case {
    const char* what;
    std::uint8_t flags_high, flags_low;  // bytes 6 and 7: flags and fragment offset
    int length_change;                   // added to the total length field
  };
  // 0x20 in byte 6 is the More Fragments bit and a non-zero low byte is a fragment offset. The
  // last case claims 100 bytes more than the packet holds.
  const Case cases[] = {
      {"first fragment", 0x20, 0x00, 0},
      {"later fragment", 0x00, 0x10, 0},
      {"last fragment with more to come", 0x20, 0x10, 0},
      {"cut short by the driver", 0x40, 0x00, 100},
  };
  for (const Case& c : cases) {
    Bytes p = whole;
    p[6] = c.flags_high;
    p[7] = c.flags_low;
    // Checksums are refilled so the flags or length are the only thing wrong with each packet.
    put16(p, 2, static_cast<std::uint16_t>(p.size() + c.length_change));
    checksum::fill(p);
    expect_passed_unchanged(kNetwork, p, outbound_record(), c.what);
  }
  EXPECT_EQ(state_->rewritten_packets(), 0u);
  // The whole packet itself still goes to the relay.
  const auto out = feed(kNetwork, whole, outbound_record());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(be16(out[0].bytes, 22), kRelayPort);
}

TEST_F(EngineLayers, PacketsThatAreNotRedirectedPassOrDrop) {
  start();
  state_->nat.insert(50001, entry_to("203.0.113.10", 443));
  state_->nat.insert(50002, entry_to("203.0.113.66", 80, NatVerdict::Block));
  // Protocol byte 9 set to 17 (UDP) on an otherwise matching packet.
  Bytes not_tcp = tcp("203.0.113.1", 50001, "203.0.113.10", 443, 0x02);
  not_tcp[9] = 17;
  Bytes cut = tcp("203.0.113.1", 50001, "203.0.113.10", 443, 0x02);
  // 39 bytes: one short of the 20-byte IP and 20-byte TCP headers.
  cut.resize(39);

  const auto syn = [](std::uint16_t sport, const char* dst, std::uint16_t dport) {
    return tcp("203.0.113.1", sport, dst, dport, 0x02);
  };
  // A Block entry drops the SYN each time, not only the first.
  expect_dropped(kNetwork, syn(50002, "203.0.113.66", 80), outbound_record(), "blocked SYN");
  expect_dropped(kNetwork, syn(50002, "203.0.113.66", 80), outbound_record(), "blocked SYN again");
  // Port 50001 has an entry, but for another destination or port; the packet passes and the entry
  // stays as it was.
  expect_passed_unchanged(kNetwork, syn(50001, "203.0.113.11", 443), outbound_record(), "other address");
  expect_passed_unchanged(kNetwork, syn(50001, "203.0.113.10", 8443), outbound_record(), "other port");
  expect_passed_unchanged(kNetwork, tcp("203.0.113.1", kRelayPort, "203.0.113.10", 50009, 0x12), outbound_record(),
                          "relay reply without an entry");
  expect_passed_unchanged(kNetwork, tcp("203.0.113.1", kRelayPort, "203.0.113.99", 50001, 0x12), outbound_record(),
                          "relay reply to another address");
  expect_passed_unchanged(kNetwork, not_tcp, outbound_record(), "not TCP");
  expect_passed_unchanged(kNetwork, cut, outbound_record(), "cut short");
  // A local destination gets no entry of its own (checked below).
  expect_passed_unchanged(kNetwork, syn(50003, "192.168.1.10", 443), outbound_record(), "local, no entry");
  // An entry for another destination is left as it was.
  EXPECT_EQ(state_->nat.get(50001)->dest_addr, ip("203.0.113.10"));
  EXPECT_FALSE(state_->nat.get(50003));

  // With interception off, even ports with a Redirect or Block entry pass untouched.
  state_->set_interception_enabled(false);
  expect_passed_unchanged(kNetwork, syn(50001, "203.0.113.10", 443), outbound_record(), "disabled, redirected");
  expect_passed_unchanged(kNetwork, syn(50002, "203.0.113.66", 80), outbound_record(), "disabled, blocked");

  // Eleven packets were fed, including the two while disabled: every received packet is counted,
  // and none was rewritten.
  EXPECT_EQ(state_->packets_from_driver(), 11u);
  EXPECT_EQ(state_->rewritten_packets(), 0u);
}

// A listening socket of this test process stands for a program whose SYN
// arrives before (or without) its connect event: the owner lookup finds it.
// The SYN overtook its connect event on the way to user space: the owner
// lookup has the event's note (here put in by hand) and the engine decides on
// the SYN with the connection's own addresses.
TEST_F(EngineLayers, SynWithoutAnEventIsRedirectedThroughTheOwnerLookup) {
  // The owner is noted before start, under the test's own pid, for the exact four-tuple of the SYN
  // below.
  const std::uint16_t port = 50123;
  const ConnectionKey connection{ip("203.0.113.1"), port, ip("203.0.113.20"), 22};
  state_->tcp_owners.note_connect(connection, static_cast<std::uint32_t>(getpid()));
  start();

  // As the program itself, the connection is left alone.
  expect_passed_unchanged(kNetwork, tcp("203.0.113.1", port, "203.0.113.20", 22, 0x02), outbound_record(),
                          "own connection");
  EXPECT_FALSE(state_->nat.get(port));

  // With the program pid changed, the noted owner is no longer the program itself. The destination
  // matches the net-proxy rule, so the SYN goes to the relay and an entry is made from the SYN's
  // own addresses.
  state_->set_program_pid(1);  // from now on the test process is just a program
  const auto out = feed(kNetwork, tcp("203.0.113.1", port, "203.0.113.20", 22, 0x02), outbound_record());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(be16(out[0].bytes, 22), kRelayPort);
  const auto entry = state_->nat.get(port);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(entry->client_addr, ip("203.0.113.1"));
  EXPECT_EQ(entry->dest_addr, ip("203.0.113.20"));
  EXPECT_EQ(entry->dest_port, 22);
}

// A port used again towards a new destination while its old entry is still
// in the table: the new connection's SYN is decided by the rules anew.
TEST_F(EngineLayers, PortReusedTowardsANewDestinationIsDecidedAgain) {
  const std::uint16_t port = 50124;
  start();
  const std::uint32_t wget = programs_->pid("wget.exe");
  const std::uint32_t curl = programs_->pid("curl.exe");
  struct Case {
    const char* what;
    std::uint32_t pid;
    const char* dest;
    std::uint16_t dest_port;
    bool to_relay;
  };
  // One client port for all three: curl on 8443 matches curl-alt, curl on 443 falls to the default
  // direct, and wget matches wget-all.
  const Case cases[] = {
      {"curl's proxied connection", curl, "203.0.113.30", 8443, true},
      {"curl's next one, direct", curl, "203.0.113.31", 443, false},
      {"wget's, proxied again", wget, "203.0.113.32", 443, true},
  };
  for (const Case& c : cases) {
    // A new owner note for the same port with each new destination precedes each SYN.
    state_->tcp_owners.note_connect({ip("203.0.113.1"), port, ip(c.dest), c.dest_port}, c.pid);
    const auto out = feed(kNetwork, tcp("203.0.113.1", port, c.dest, c.dest_port, 0x02), outbound_record());
    ASSERT_EQ(out.size(), 1u) << c.what;
    // A direct connection passes with its original destination port; a proxied one arrives at the
    // relay port.
    EXPECT_EQ(be16(out[0].bytes, 22), c.to_relay ? kRelayPort : c.dest_port) << c.what;
    if (c.to_relay) {
      const auto entry = state_->nat.get(port);
      ASSERT_TRUE(entry) << c.what;
      EXPECT_EQ(entry->dest_addr, ip(c.dest)) << c.what;
      EXPECT_EQ(entry->pid, c.pid) << c.what;
    }
  }
}

// Three unanswered SYNs to one address and port give one candidate. Port 1 has no owner, so the
// process name is empty.
TEST_F(EngineLayers, UnansweredDirectSynsBecomeSuggestions) {
  start();
  const auto syn = [](std::uint16_t sport, const char* dst) { return tcp("203.0.113.1", sport, dst, 443, 0x02); };
  // Port 1 is owned by nobody: the candidate carries no program name.
  for (int i = 0; i < 3; ++i) feed(kNetwork, syn(1, "203.0.113.50"), outbound_record());
  ASSERT_EQ(state_->suggestions.candidate_count(), 1u);
  const auto c = state_->suggestions.candidates().front();
  EXPECT_EQ(c.address, ip("203.0.113.50"));
  EXPECT_EQ(c.port, 443);
  EXPECT_EQ(c.process, "");

  // An ACK from the client in between: it got an answer.
  feed(kNetwork, syn(2, "203.0.113.51"), outbound_record());
  feed(kNetwork, syn(2, "203.0.113.51"), outbound_record());
  feed(kNetwork, tcp("203.0.113.1", 2, "203.0.113.51", 443, 0x10), outbound_record());
  feed(kNetwork, syn(2, "203.0.113.51"), outbound_record());
  // Local destinations are not tracked.
  for (int i = 0; i < 3; ++i) feed(kNetwork, syn(3, "10.1.2.3"), outbound_record());
  // Nor anything while interception is off.
  state_->set_interception_enabled(false);
  // The count stays at 1: neither the answered, the local nor the disabled destinations were
  // added.
  for (int i = 0; i < 3; ++i) feed(kNetwork, syn(4, "203.0.113.52"), outbound_record());
  EXPECT_EQ(state_->suggestions.candidate_count(), 1u);
}

// Code 31 makes every NETWORK send fail, and one receive error comes before the first packet. The
// first SYN has a Redirect entry, so its rewrite fails. The second has no entry, so its pass
// fails. Each failure logs its own line, and the loop keeps going.
TEST_F(EngineLayers, SendFailuresAndReceiveErrorsAreLoggedAndTheLoopGoesOn) {
  start();
  state_->nat.insert(50001, entry_to("203.0.113.10", 443));
  testing::internal::CaptureStdout();
  {
    std::lock_guard lock(fake_->mu);
    fake_->send_error[kNetwork] = 31;
    fake_->recv_errors[kNetwork].push_back(31);
  }
  feed(kNetwork, tcp("203.0.113.1", 50001, "203.0.113.10", 443, 0x02), outbound_record());
  feed(kNetwork, tcp("203.0.113.1", 50009, "203.0.113.10", 443, 0x02), outbound_record());
  {
    std::lock_guard lock(fake_->mu);
    fake_->send_error[kNetwork] = 0;
  }
  // With sends working again, the next packet of the redirected connection reaches the relay.
  const auto out = feed(kNetwork, tcp("203.0.113.1", 50001, "203.0.113.10", 443, 0x10), outbound_record());
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("слой NETWORK: WinDivertRecv: код 31"), std::string::npos) << log;
  EXPECT_NE(log.find("слой NETWORK, отправка: WinDivertSend: код 31"), std::string::npos) << log;
  EXPECT_NE(log.find("слой NETWORK, пропуск: WinDivertSend: код 31"), std::string::npos) << log;
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(be16(out[0].bytes, 22), kRelayPort);
}

// Starts each search one past the last hit, so overlapping matches are counted too.
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A driver that keeps failing must neither flood the log nor be spun on: one
// line for the first error of a run, one with the run's length when it ends.
TEST_F(EngineLayers, ReceiveErrorsInARowAreLoggedOnce) {
  // Five errors in a row give one line for the first and one summary with the run's length once a
  // packet arrives. The packet still passes unchanged.
  start();
  testing::internal::CaptureStdout();
  {
    std::lock_guard lock(fake_->mu);
    for (int i = 0; i < 5; ++i) fake_->recv_errors[kNetwork].push_back(31);
  }
  const Bytes syn = tcp("203.0.113.1", 50002, "203.0.113.10", 443, 0x02);
  const auto out = feed(kNetwork, syn, outbound_record());
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(occurrences(log, "слой NETWORK: WinDivertRecv: код 31"), 1u) << log;
  EXPECT_EQ(occurrences(log, "слой NETWORK: ошибок приёма подряд: 5"), 1u) << log;
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, syn);
}

// Receive errors that go on fail the layer: the engine lets every handle go
// at once (the driver then passes the machine's traffic), not at stop.
TEST_F(EngineLayers, ALayerThatFailsLetsEveryHandleGoSoTrafficFlows) {
  // kErrorsBeforeFailure consecutive errors on the UDP layer fail it; the expected log line gives
  // that count as 100. All four handles are then shut and closed within 30 seconds, while the
  // engine still reports running until stop.
  start();
  testing::internal::CaptureStdout();
  std::unique_lock lock(fake_->mu);
  // The notify wakes the UDP receive blocked in the fake library so it takes the queued errors.
  for (int i = 0; i < engine::layers::Receiver::kErrorsBeforeFailure; ++i) fake_->recv_errors[kUdp].push_back(31);
  fake_->cv.notify_all();
  const bool all_closed = fake_->cv.wait_for(lock, 30s, [] { return fake_->closes == 4; });
  std::vector<int> shut = fake_->shutdowns;
  lock.unlock();
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(all_closed) << log;
  EXPECT_TRUE(engine_.running());
  // Sorted, since the order in which the failing loop releases the handles is not checked.
  std::sort(shut.begin(), shut.end());
  EXPECT_EQ(shut, (std::vector<int>{kSocket, kNetwork, kUdp, kIpv6}));
  EXPECT_NE(log.find("перехват UDP: сбой (приём не удаётся 100 раз подряд: WinDivertRecv: код 31), "
                     "перехват отключён, трафик идёт напрямую"),
            std::string::npos)
      << log;
  EXPECT_EQ(occurrences(log, "перехват UDP: WinDivertRecv: код 31"), 1u) << log;
  engine::stop(engine_);  // still ends cleanly
  EXPECT_FALSE(engine_.running());
}

// --- SOCKET layer ---------------------------------------------------------------

TEST_F(EngineLayers, ConnectEventsFillTheTableAndMarkPorts) {
  start();
  const std::uint32_t curl = programs_->pid("curl.exe");
  const std::uint32_t firefox = programs_->pid("Firefox.exe");
  const std::uint32_t wget = programs_->pid("wget.exe");
  const std::uint32_t vpn = programs_->pid("vpnagent.exe");

  // A socket event carries no packet bytes. The entry gets the lowered name curl.exe, the pid and
  // both IPv4 addresses.
  feed(kSocket, {}, connect_event(curl, 6, "203.0.113.1", 41000, "203.0.113.10", 8443));
  auto entry = state_->nat.get(41000);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->process, "curl.exe");
  EXPECT_EQ(entry->pid, curl);
  EXPECT_EQ(entry->client_addr, ip("203.0.113.1"));
  EXPECT_EQ(entry->dest_addr, ip("203.0.113.10"));
  EXPECT_EQ(entry->dest_port, 8443);

  // A local address not in IPv4 form gives 0.
  feed(kSocket, {}, connect_event(curl, 6, "2001:db8::1", 41001, "203.0.113.10", 8443));
  entry = state_->nat.get(41001);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->client_addr, 0u);
  // Only the mapped form is IPv4: with a zero second word the address is
  // IPv6 (::1 would otherwise read as 0.0.0.1) and takes no table entry.
  DivertAddress compat = connect_event(curl, 6, "203.0.113.1", 41006, "0.0.0.1", 8443);
  compat.socket.remote_addr[1] = 0;
  feed(kSocket, {}, compat);
  EXPECT_FALSE(state_->nat.get(41006));

  // Events that change nothing.
  feed(kSocket, {}, connect_event(curl, 6, "203.0.113.1", 41002, "192.168.1.10", 8443));
  feed(kSocket, {}, connect_event(state_->program_pid(), 6, "203.0.113.1", 41003, "203.0.113.10", 8443));
  DivertAddress not_connect = connect_event(curl, 6, "203.0.113.1", 41004, "203.0.113.10", 8443);
  not_connect.event = 1;
  feed(kSocket, {}, not_connect);
  DivertAddress zero_remote = connect_event(curl, 6, "203.0.113.1", 41005, "0.0.0.0", 8443);
  feed(kSocket, {}, zero_remote);
  for (std::uint16_t port : {41002, 41003, 41004, 41005}) EXPECT_FALSE(state_->nat.get(port)) << port;

  // QUIC of a listed browser is marked; of another program not.
  feed(kSocket, {}, connect_event(firefox, 17, "203.0.113.1", 42000, "203.0.113.10", 443));
  feed(kSocket, {}, connect_event(wget, 17, "203.0.113.1", 42001, "203.0.113.10", 443));
  feed(kSocket, {}, connect_event(firefox, 17, "203.0.113.1", 42002, "203.0.113.10", 8443));
  EXPECT_TRUE(state_->quic_marked(42000));
  EXPECT_FALSE(state_->quic_marked(42001));
  EXPECT_FALSE(state_->quic_marked(42002));

  // IPv6 connections: browsers on web ports, programs a proxy rule names.
  feed(kSocket, {}, connect_event(firefox, 6, "2001:db8::1", 43000, "2001:db8::2", 443));
  feed(kSocket, {}, connect_event(wget, 6, "2001:db8::1", 43001, "2001:db8::2", 22));
  feed(kSocket, {}, connect_event(curl, 6, "2001:db8::1", 43002, "2001:db8::2", 22));
  feed(kSocket, {}, connect_event(vpn, 6, "2001:db8::1", 43003, "2001:db8::2", 443));
  feed(kSocket, {}, connect_event(curl, 6, "2001:db8::1", 43004, "2001:db8::2", 443));
  EXPECT_TRUE(state_->ipv6_marked(43000));
  EXPECT_TRUE(state_->ipv6_marked(43001));
  EXPECT_FALSE(state_->ipv6_marked(43002));  // its rule needs port 8443
  EXPECT_FALSE(state_->ipv6_marked(43003));  // excluded
  EXPECT_FALSE(state_->ipv6_marked(43004));  // route_browsers on: a non-browser on 443 is not marked

  // Every one of the 15 events fed is counted, including those that changed nothing.
  EXPECT_EQ(state_->connection_events(), 15u);
}

// The settings are changed before start; the later changes show the running engine reads the
// current configuration for each event.
TEST_F(EngineLayers, ConnectEventsFollowTheSettings) {
  state_->update_config([](Config& c) {
    c.route_browsers = false;
    c.block_quic_for_proxied = true;
    c.suppress_ipv6_for_proxied = true;
  });
  start();
  const std::uint32_t curl = programs_->pid("curl.exe");
  const std::uint32_t firefox = programs_->pid("Firefox.exe");
  const std::uint32_t wget = programs_->pid("wget.exe");
  // route_browsers off: browsers are left alone, other programs on web ports are marked.
  feed(kSocket, {}, connect_event(firefox, 17, "203.0.113.1", 42000, "203.0.113.10", 443));
  feed(kSocket, {}, connect_event(firefox, 6, "2001:db8::1", 43000, "2001:db8::2", 443));
  feed(kSocket, {}, connect_event(curl, 6, "2001:db8::1", 43001, "2001:db8::2", 80));
  EXPECT_FALSE(state_->quic_marked(42000));
  EXPECT_FALSE(state_->ipv6_marked(43000));
  EXPECT_TRUE(state_->ipv6_marked(43001));

  state_->update_config([](Config& c) { c.suppress_ipv6_for_proxied = false; });
  feed(kSocket, {}, connect_event(wget, 6, "2001:db8::1", 43002, "2001:db8::2", 22));
  EXPECT_FALSE(state_->ipv6_marked(43002));

  state_->set_interception_enabled(false);
  feed(kSocket, {}, connect_event(curl, 6, "203.0.113.1", 41000, "203.0.113.10", 8443));
  EXPECT_FALSE(state_->nat.get(41000));
  // Five events fed and five counted, including the one while interception was off, which made no
  // entry.
  EXPECT_EQ(state_->connection_events(), 5u);
}

// --- UDP layer ------------------------------------------------------------------

Bytes query_of_type(std::uint16_t type) {
  Bytes q = fixture("dns_query_a.bin");  // www.example.test, ID 0x1234
  put16(q, q.size() - 4, type);
  return q;
}

// Builds a query with ID 0x1234, recursion desired and one question. Each label gets a length
// prefix, then the root 0, type A and class IN follow: "a.bc" becomes 1 'a' 2 'b' 'c' 0 0 1 0 1.
Bytes query_for(const std::string& name) {
  Bytes q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto dot = name.find('.', start);
    const auto label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

TEST_F(EngineLayers, DnsQueryOfAProxiedNameIsAnsweredHere) {
  start();
  const Bytes query = fixture("dns_query_a.bin");
  ASSERT_FALSE(query.empty());
  const Bytes packet = udp("203.0.113.1", 40000, "203.0.113.53", 53, query);
  const auto out = feed(kUdp, packet, outbound_record());
  ASSERT_EQ(out.size(), 1u) << "the answer only; the query goes no further";
  const Bytes& reply = out[0].bytes;
  EXPECT_FALSE(out[0].addr.outbound);
  EXPECT_EQ(addr_at(reply, 12), ip("203.0.113.53"));
  EXPECT_EQ(addr_at(reply, 16), ip("203.0.113.1"));
  EXPECT_EQ(be16(reply, 20), 53);
  EXPECT_EQ(be16(reply, 22), 40000);
  const auto right = checksum::verify(reply);
  EXPECT_TRUE(right.ip && right.udp);
  // The message: the query's header and question, one A record with the
  // first substitute address, TTL 5 s.
  const Bytes message(reply.begin() + 28, reply.end());
  ASSERT_EQ(message.size(), query.size() + 16);
  // The header gets the query's ID, flags 0x8180 and one question with one answer. The 16 record
  // bytes point back to the question name at offset 12 and carry type A, class IN, TTL 5 and 4
  // address bytes.
  EXPECT_EQ(Bytes(message.begin(), message.begin() + 12), Bytes({0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(message.end() - 16, message.end()),
            Bytes({0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 5, 0, 4, 198, 18, 0, 2}));
  EXPECT_EQ(state_->substitutes.name_for(ip("198.18.0.2")), "www.example.test");

  // AAAA: an answer without records.
  const auto aaaa = feed(kUdp, udp("203.0.113.1", 40001, "203.0.113.53", 53, query_of_type(28)), outbound_record());
  // An AAAA query for the same name gets the query's length back, with ANCOUNT 0 at offset 6 of
  // the message.
  ASSERT_EQ(aaaa.size(), 1u);
  EXPECT_EQ(be16(aaaa[0].bytes, 22), 40001);
  EXPECT_EQ(aaaa[0].bytes.size(), 28 + query.size());
  EXPECT_EQ(be16(aaaa[0].bytes, 28 + 6), 0);  // ANCOUNT
}

TEST_F(EngineLayers, DnsQueriesThatGoOnToTheServer) {
  start();
  const auto query = [](const Bytes& message) { return udp("203.0.113.1", 40000, "203.0.113.53", 53, message); };
  expect_passed_unchanged(kUdp, query(query_of_type(15)), outbound_record(), "MX of a proxied name");
  expect_passed_unchanged(kUdp, query(query_for("direct.example.test")), outbound_record(), "direct rule");
  expect_passed_unchanged(kUdp, query(query_for("blocked.example.test")), outbound_record(), "block rule");
  expect_passed_unchanged(kUdp, query(query_for("elsewhere.test")), outbound_record(), "no rule");
  expect_passed_unchanged(kUdp, query({1, 2, 3}), outbound_record(), "not DNS");
  Bytes short_length = query(fixture("dns_query_a.bin"));
  // UDP length field at offset 24 (IP header 20 + 4), set below the 8-byte header size.
  put16(short_length, 24, 7);
  expect_passed_unchanged(kUdp, short_length, outbound_record(), "UDP length below 8");

  state_->set_interception_enabled(false);
  expect_passed_unchanged(kUdp, query(fixture("dns_query_a.bin")), outbound_record(), "interception off");
  state_->set_interception_enabled(true);
  state_->update_config([](Config& c) { c.route_browsers = false; });
  // With route_browsers off, even the proxied name goes to the server, and no substitute address
  // is handed out.
  expect_passed_unchanged(kUdp, query(fixture("dns_query_a.bin")), outbound_record(), "route_browsers off");
  EXPECT_FALSE(state_->substitutes.name_for(ip("198.18.0.2")));
}

TEST_F(EngineLayers, ArmedDnsProbeSeesOutgoingQueries) {
  start();
  const auto query = [](const Bytes& message) { return udp("203.0.113.1", 40000, "203.0.113.53", 53, message); };
  // Not armed: the query passes and nothing is seen.
  expect_passed_unchanged(kUdp, query(query_for("Probe.Example.TEST")), outbound_record(), "not armed");
  EXPECT_FALSE(state_->dns_probe.seen());

  state_->dns_probe.arm("probe.example.test");
  expect_passed_unchanged(kUdp, query(query_for("other.example.test")), outbound_record(), "another name");
  EXPECT_FALSE(state_->dns_probe.seen());
  Bytes short_length = query(query_for("probe.example.test"));
  put16(short_length, 24, 7);
  expect_passed_unchanged(kUdp, short_length, outbound_record(), "UDP length below 8");
  EXPECT_FALSE(state_->dns_probe.seen());
  DivertAddress inbound = outbound_record();
  inbound.outbound = 0;
  // An incoming datagram carrying the probed name does not count, because only outgoing queries
  // do.
  feed(kUdp, udp("203.0.113.53", 53, "203.0.113.1", 40000, query_for("probe.example.test")), inbound);
  EXPECT_FALSE(state_->dns_probe.seen()) << "only outgoing queries count";

  // Interception paused: the probe still sees the query.
  state_->set_interception_enabled(false);
  expect_passed_unchanged(kUdp, query(query_for("PROBE.example.test")), outbound_record(), "paused");
  EXPECT_TRUE(state_->dns_probe.seen());
  state_->set_interception_enabled(true);

  // A query the program answers itself is seen too.
  state_->dns_probe.arm("www.example.test");
  // The engine still answers this query itself with one reply, and the probe sees it.
  ASSERT_EQ(feed(kUdp, query(fixture("dns_query_a.bin")), outbound_record()).size(), 1u);
  EXPECT_TRUE(state_->dns_probe.seen());
}

TEST_F(EngineLayers, QuicOfProxiedBrowsersIsDropped) {
  start();
  // A UDP payload whose first byte has the top two bits set.
  const Bytes hello = {0xc0, 0, 0, 0, 1};
  state_->mark_quic(45000);
  const std::uint32_t substitute = state_->substitutes.assign("www.example.test");
  char sub[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &substitute, sub, sizeof sub);

  // A marked port is dropped to any destination, and an unmarked port is dropped when sending to a
  // substitute address.
  expect_dropped(kUdp, udp("203.0.113.1", 45000, "203.0.113.10", 443, hello), outbound_record(), "marked port");
  expect_dropped(kUdp, udp("203.0.113.1", 45001, sub, 443, hello), outbound_record(), "substitute address");
  expect_passed_unchanged(kUdp, udp("203.0.113.1", 45001, "203.0.113.10", 443, hello), outbound_record(),
                          "unmarked port");
  // A mark holds for 300 seconds.
  clock_.seconds->fetch_add(299);
  expect_dropped(kUdp, udp("203.0.113.1", 45000, "203.0.113.10", 443, hello), outbound_record(), "at 299 s");
  clock_.seconds->fetch_add(1);
  expect_passed_unchanged(kUdp, udp("203.0.113.1", 45000, "203.0.113.10", 443, hello), outbound_record(),
                          "at 300 s");

  // The port is marked again since the old mark expired, so the next two cases show that
  // interception off and the setting off each let it pass.
  state_->mark_quic(45000);
  state_->set_interception_enabled(false);
  expect_passed_unchanged(kUdp, udp("203.0.113.1", 45000, "203.0.113.10", 443, hello), outbound_record(),
                          "interception off");
  state_->set_interception_enabled(true);
  state_->update_config([](Config& c) { c.block_quic_for_proxied = false; });
  expect_passed_unchanged(kUdp, udp("203.0.113.1", 45000, "203.0.113.10", 443, hello), outbound_record(),
                          "block_quic_for_proxied off");
  expect_passed_unchanged(kUdp, udp("203.0.113.1", 45001, sub, 443, hello), outbound_record(),
                          "block_quic_for_proxied off, substitute address");
}

TEST_F(EngineLayers, RealDnsAnswersAreLearnedEvenWithInterceptionOff) {
  start();
  // Incoming answers are read for names even with interception off, and still passed on unchanged.
  state_->set_interception_enabled(false);
  DivertAddress inbound = outbound_record();
  inbound.outbound = 0;
  const Bytes answer = udp("203.0.113.53", 53, "203.0.113.1", 40000, fixture("dns_answer_a.bin"));
  expect_passed_unchanged(kUdp, answer, inbound, "answer");
  EXPECT_EQ(state_->learned_names.name_of(ip("203.0.113.7")), "www.example.test");

  // Both addresses reached through the alias are learned under the name the answer leads to.
  const Bytes cname = udp("203.0.113.53", 53, "203.0.113.1", 40001, fixture("dns_answer_cname.bin"));
  expect_passed_unchanged(kUdp, cname, inbound, "answer through an alias");
  EXPECT_EQ(state_->learned_names.name_of(ip("203.0.113.8")), "cdn.example.test");
  EXPECT_EQ(state_->learned_names.name_of(ip("203.0.113.9")), "cdn.example.test");

  testing::internal::CaptureStdout();
  {
    std::lock_guard lock(fake_->mu);
    // Code 5 makes every UDP send fail. Passing an answer, passing other UDP and sending the
    // engine's own DNS reply each log a separate line.
    fake_->send_error[kUdp] = 5;
  }
  feed(kUdp, answer, inbound);
  feed(kUdp, udp("203.0.113.1", 40000, "203.0.113.53", 53, {1}), outbound_record());
  state_->set_interception_enabled(true);
  // Interception is back on, so this query is answered by the engine and the reply's send fails.
  feed(kUdp, udp("203.0.113.1", 40000, "203.0.113.53", 53, fixture("dns_query_a.bin")), outbound_record());
  {
    std::lock_guard lock(fake_->mu);
    fake_->send_error[kUdp] = 0;
    fake_->recv_errors[kUdp].push_back(31);
  }
  feed(kUdp, answer, inbound);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("перехват DNS, пропуск ответа: WinDivertSend: код 5"), std::string::npos) << log;
  EXPECT_NE(log.find("перехват UDP, пропуск: WinDivertSend: код 5"), std::string::npos) << log;
  EXPECT_NE(log.find("перехват DNS, ответ: WinDivertSend: код 5"), std::string::npos) << log;
  EXPECT_NE(log.find("перехват UDP: WinDivertRecv: код 31"), std::string::npos) << log;
}

// --- IPv6 layer -----------------------------------------------------------------

TEST_F(EngineLayers, Ipv6SynFromAMarkedPortIsRefused) {
  start();
  state_->mark_ipv6(46000);
  // The record is flagged IPv6 to match the handle's traffic.
  DivertAddress record = outbound_record();
  record.ipv6 = 1;
  testing::internal::CaptureStdout();
  // A SYN from a marked port is dropped, and a log line says IPv4 is expected instead.
  expect_dropped(kIpv6, syn6(46000), record, "marked");
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("попытка выйти по IPv6 отклонена, ожидается переход на IPv4"), std::string::npos);

  expect_passed_unchanged(kIpv6, syn6(46001), record, "unmarked");
  Bytes with_options = syn6(46000);
  // Next header 0 is hop-by-hop options: the TCP header is not read, so even a marked port passes.
  with_options[6] = 0;  // a hop-by-hop header first
  expect_passed_unchanged(kIpv6, with_options, record, "extension header");
  state_->set_interception_enabled(false);
  expect_passed_unchanged(kIpv6, syn6(46000), record, "interception off");
}

}  // namespace

// --- programs' UDP through the relay ---------------------------------------------------

class EngineUdp : public EngineLayers {
 protected:
  // The setting is on before start, so the UDP handle is opened with the all-UDP filter.
  void SetUp() override {
    EngineLayers::SetUp();
    state_->update_config([](Config& c) { c.udp_through_tunnel = true; });
  }

  // The socket layer names the program of a UDP flow, as the driver does at a
  // socket's first send to a destination.
  void sender(const char* program, std::uint16_t port, const char* dest, std::uint16_t dest_port) {
    // A UDP (17) connect event from the unspecified local address names the program that owns the
    // port.
    feed(kSocket, {}, connect_event(programs_->pid(program), 17, "0.0.0.0", port, dest, dest_port));
  }
};

TEST_F(EngineUdp, TheUdpHandleSeesEveryDatagram) {
  start();
  std::lock_guard lock(fake_->mu);
  ASSERT_EQ(fake_->opened.size(), 4u);
  EXPECT_EQ(fake_->opened[2].filter, std::string(windivert::kFilterUdpAll));
  EXPECT_EQ(fake_->opened[2].priority, 800);
}

TEST_F(EngineUdp, ProxiedFlowIsReflectedBothWays) {
  start();
  sender("wget.exe", 40000, "198.51.100.7", 3478);
  const Bytes hello = {1, 2, 3, 4, 5};
  // wget's datagram matches the wget-all rule and goes to the relay, reflected like TCP, with an
  // entry in the UDP table.
  const auto out = feed(kUdp, udp("203.0.113.1", 40000, "198.51.100.7", 3478, hello), outbound_record());
  ASSERT_EQ(out.size(), 1u);
  const Bytes& to_relay = out[0].bytes;
  EXPECT_EQ(addr_at(to_relay, 12), ip("198.51.100.7"));
  EXPECT_EQ(addr_at(to_relay, 16), ip("203.0.113.1"));
  EXPECT_EQ(be16(to_relay, 20), 40000);
  EXPECT_EQ(be16(to_relay, 22), kRelayPort);
  EXPECT_EQ(Bytes(to_relay.begin() + 28, to_relay.end()), hello);
  EXPECT_FALSE(out[0].addr.outbound);
  auto right = checksum::verify(to_relay);
  EXPECT_TRUE(right.ip && right.udp);

  const auto entry = state_->udp_nat.get(40000);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->process, "wget.exe");
  EXPECT_EQ(entry->pid, programs_->pid("wget.exe"));
  EXPECT_EQ(entry->client_addr, ip("203.0.113.1"));
  EXPECT_EQ(entry->dest_addr, ip("198.51.100.7"));
  EXPECT_EQ(entry->dest_port, 3478);
  EXPECT_EQ(entry->verdict, NatVerdict::Redirect);
  EXPECT_FALSE(entry->host);
  EXPECT_EQ(state_->nat.len(), 0u);  // the TCP table is not touched

  // The relay answers the peer it saw (destination address, program's port).
  const Bytes answer = {9, 8, 7};
  // The relay answers from its port towards the peer address and the program's port. The rewrite
  // gives back the peer's port 3478 as the source.
  const auto back = feed(kUdp, udp("203.0.113.1", kRelayPort, "198.51.100.7", 40000, answer), outbound_record());
  ASSERT_EQ(back.size(), 1u);
  const Bytes& to_program = back[0].bytes;
  EXPECT_EQ(addr_at(to_program, 12), ip("198.51.100.7"));
  EXPECT_EQ(addr_at(to_program, 16), ip("203.0.113.1"));
  EXPECT_EQ(be16(to_program, 20), 3478);
  EXPECT_EQ(be16(to_program, 22), 40000);
  EXPECT_EQ(Bytes(to_program.begin() + 28, to_program.end()), answer);
  EXPECT_FALSE(back[0].addr.outbound);
  right = checksum::verify(to_program);
  EXPECT_TRUE(right.ip && right.udp);
  EXPECT_EQ(state_->rewritten_packets(), 2u);

  // An answer for a port whose flow went elsewhere is not the flow's.
  expect_passed_unchanged(kUdp, udp("203.0.113.1", kRelayPort, "198.51.100.99", 40000, answer), outbound_record(),
                          "answer from another address");
}

// Each row: the program (none: no socket event), the datagram's destination,
// and what becomes of it.
TEST_F(EngineUdp, FlowsAreDecidedByTheRules) {
  start();
  const std::uint32_t substitute = state_->substitutes.assign("www.example.test");
  char sub[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &substitute, sub, sizeof sub);
  const std::uint32_t direct_sub = state_->substitutes.assign("direct.example.test");
  char dsub[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &direct_sub, dsub, sizeof dsub);
  state_->learned_names.learn(ip("198.51.100.40"), "www.example.test");

  enum class Fate { Relay, Drop, Pass };
  struct Case {
    const char* what;
    const char* program;
    const char* dest;
    std::uint16_t dest_port;
    Fate fate;
    std::optional<std::string> host;
  };
  const std::string proxied = "www.example.test";
  const std::string direct = "direct.example.test";
  const Case cases[] = {
      {"rule by program", "wget.exe", "198.51.100.7", 9000, Fate::Relay, {}},
      {"rule by program and port", "curl.exe", "198.51.100.7", 8443, Fate::Relay, {}},
      {"program's other port", "curl.exe", "198.51.100.7", 8444, Fate::Pass, {}},
      {"rule by address", "curl.exe", "203.0.113.20", 5000, Fate::Relay, {}},
      {"blocked address", "curl.exe", "203.0.113.30", 5000, Fate::Drop, {}},
      {"site through a substitute address", "curl.exe", sub, 3478, Fate::Relay, proxied},
      {"direct site through a substitute address", "curl.exe", dsub, 3478, Fate::Relay, direct},
      {"site by a learned name", "curl.exe", "198.51.100.40", 3478, Fate::Relay, proxied},
      {"excluded program", "vpnagent.exe", "203.0.113.20", 5000, Fate::Pass, {}},
      {"local destination", "wget.exe", "10.0.0.5", 5000, Fate::Pass, {}},
      {"DNS keeps its own handling", "wget.exe", "198.51.100.53", 53, Fate::Pass, {}},
      {"no owner known", nullptr, "203.0.113.20", 5000, Fate::Pass, {}},
  };
  // Each case uses its own client port, 41001 onwards, so entries of earlier cases cannot decide
  // it.
  std::uint16_t port = 41000;
  for (const Case& c : cases) {
    ++port;
    if (c.program) sender(c.program, port, c.dest, c.dest_port);
    const Bytes datagram = udp("203.0.113.1", port, c.dest, c.dest_port, {0x42});
    switch (c.fate) {
      case Fate::Pass:
        expect_passed_unchanged(kUdp, datagram, outbound_record(), c.what);
        EXPECT_FALSE(state_->udp_nat.get(port)) << c.what;
        break;
      case Fate::Drop:
        expect_dropped(kUdp, datagram, outbound_record(), c.what);
        // A blocked flow is stored with a Block verdict, which drops later datagrams of the flow
        // as well.
        ASSERT_TRUE(state_->udp_nat.get(port)) << c.what;
        EXPECT_EQ(state_->udp_nat.get(port)->verdict, NatVerdict::Block) << c.what;
        // and so is the next one
        expect_dropped(kUdp, datagram, outbound_record(), c.what);
        break;
      case Fate::Relay: {
        const auto out = feed(kUdp, datagram, outbound_record());
        ASSERT_EQ(out.size(), 1u) << c.what;
        EXPECT_EQ(be16(out[0].bytes, 22), kRelayPort) << c.what;
        const auto entry = state_->udp_nat.get(port);
        ASSERT_TRUE(entry) << c.what;
        EXPECT_EQ(entry->verdict, NatVerdict::Redirect) << c.what;
        EXPECT_EQ(entry->host, c.host) << c.what;
        break;
      }
    }
  }
}

// The setting off (or interception paused) while running: every datagram
// passes as before, flows already in the table too.
TEST_F(EngineUdp, SwitchedOffOrPausedEveryDatagramPasses) {
  start();
  sender("wget.exe", 42000, "198.51.100.7", 9000);
  const Bytes datagram = udp("203.0.113.1", 42000, "198.51.100.7", 9000, {1});
  // The datagram goes to the relay first, so an entry exists before the setting changes.
  ASSERT_EQ(feed(kUdp, datagram, outbound_record()).at(0).bytes.size(), datagram.size());
  ASSERT_TRUE(state_->udp_nat.get(42000));

  state_->update_config([](Config& c) { c.udp_through_tunnel = false; });
  expect_passed_unchanged(kUdp, datagram, outbound_record(), "switched off");
  state_->update_config([](Config& c) { c.udp_through_tunnel = true; });
  state_->set_interception_enabled(false);
  expect_passed_unchanged(kUdp, datagram, outbound_record(), "interception paused");
}

// A port that sends to a new destination is decided again; a browser's QUIC
// to a marked port is still dropped first.
TEST_F(EngineUdp, PortTowardsANewDestinationIsDecidedAgainAndQuicStillDropped) {
  start();
  sender("curl.exe", 43000, "203.0.113.20", 5000);
  ASSERT_EQ(feed(kUdp, udp("203.0.113.1", 43000, "203.0.113.20", 5000, {1}), outbound_record()).size(), 1u);
  ASSERT_TRUE(state_->udp_nat.get(43000));
  // The same port now sends to the blocked address. The flow is decided again, and its entry takes
  // the new destination.
  sender("curl.exe", 43000, "203.0.113.30", 5000);
  expect_dropped(kUdp, udp("203.0.113.1", 43000, "203.0.113.30", 5000, {1}), outbound_record(), "now blocked");
  EXPECT_EQ(state_->udp_nat.get(43000)->dest_addr, ip("203.0.113.30"));

  // The browser's UDP connect to 443 marks the port for QUIC. Its datagram is then dropped without
  // a UDP entry being made.
  sender("Firefox.exe", 43001, "203.0.113.20", 443);
  EXPECT_TRUE(state_->quic_marked(43001));
  expect_dropped(kUdp, udp("203.0.113.1", 43001, "203.0.113.20", 443, {0xc0}), outbound_record(), "browser QUIC");
  EXPECT_FALSE(state_->udp_nat.get(43001));
}
