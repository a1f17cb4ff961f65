// Bulk throughput through the relay on loopback, side by side with the same
// load sent straight to the receiver (the limit of the machine), through the
// relay with its kernel copy off (every byte through the 8192-byte buffers),
// through the relay's Trojan route (TLS to Debian's trojan server on
// loopback, certificate from a test authority) and through microsocks as a
// plain SOCKS5 relay; then the memory an idle
// relayed connection holds. The relay runs in this process on the program's
// own run time; the load generator has one thread for its senders and one
// for its receivers. A table with the ratios is printed at the end.
//
//   bench_relay                          everything (a few minutes)
//   bench_relay --benchmark_filter=bulk/1   one load only

#include <pthread.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "../tests/support/peers.h"
#include "../tests/support/test_pki.h"
#include "relay.h"
#include "runtime.h"
#include "state.h"
#include "trust.h"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 64 * 1024;  // what the generator writes and reads at a time
constexpr int kRounds = 3;
constexpr int kIdleConnections = 1000;
constexpr std::size_t kIdleRequest = 100;  // each idle connection first carries this much

// RelayBuffered: the relay with the kernel copy off, every byte through its
// 8192-byte buffers. Trojan: the relay's Trojan route, where every byte
// passes the buffers and TLS.
enum class Path { Direct, Relay, RelayBuffered, Trojan, Microsocks };

constexpr Path kPaths[] = {Path::Direct, Path::Relay, Path::RelayBuffered, Path::Trojan, Path::Microsocks};

constexpr const char* kTunnelPassword = "bench tunnel password";
// The Trojan route is chosen by program name, the direct one by port.
constexpr const char* kTunnelProcess = "tunnel-bench";

const char* path_name(Path p) {
  switch (p) {
    case Path::Direct: return "direct loopback (limit)";
    case Path::Relay: return "relay, direct route";
    case Path::RelayBuffered: return "relay, 8 KiB buffers only";
    case Path::Trojan: return "relay, Trojan route (TLS)";
    case Path::Microsocks: return "microsocks";
  }
  return "";
}

bool through_relay(Path p) { return p == Path::Relay || p == Path::RelayBuffered || p == Path::Trojan; }

struct Load {
  const char* name;
  int streams;
  std::uint64_t per_stream;
};

const Load kLoads[] = {{"1 stream x 1 GiB", 1, 1ull << 30}, {"200 streams x 10 MiB", 200, 10ull << 20}};

// Bytes this process has allocated and not freed, in every arena.
std::size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Open descriptors of a process (0: this one).
std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(pid == 0 ? std::string("/proc/self/fd") : fmt::format("/proc/{}/fd", pid), ec), end;
       !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

std::uint64_t rss_kib(pid_t pid) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status") : fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

struct Transfer {
  std::string error;  // empty: it worked
  double seconds = 0;
  std::uint64_t bytes = 0;
  Clock::time_point start;
  double relay_cpu = 0;  // seconds of CPU the relay (or microsocks) spent on it
};

double clock_seconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double thread_cpu_seconds(std::thread& thread) {
  clockid_t clock{};
  if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return 0;
  return clock_seconds(clock);
}

// User and system time of another process.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto after_name = stat.rfind(')');
  if (after_name == std::string::npos) return 0;
  std::istringstream fields(stat.substr(after_name + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Transfer failed(std::string error) {
  Transfer t;
  t.error = std::move(error);
  return t;
}

class Bench {
 public:
  static Bench& get() {
    if (!instance()) instance().reset(new Bench);
    return *instance();
  }
  static std::unique_ptr<Bench>& instance() {
    static std::unique_ptr<Bench> b;
    return b;
  }

  ~Bench() {
    if (runtime_) runtime_->shutdown();
    source_work_.reset();
    sink_work_.reset();
    sources_.stop();
    sinks_.stop();
    if (source_thread_.joinable()) source_thread_.join();
    if (sink_thread_.joinable()) sink_thread_.join();
  }

  // One transfer of `load` along `path`, timed from the first byte sent
  // (every connection already open) to the last sender seeing the far end close.
  Transfer transfer(Path path, const Load& load) {
    {
      std::lock_guard lock(sunk_mutex_);
      ++round_;
      sunk_bytes_ = 0;
      sunk_streams_ = 0;
    }
    const std::uint64_t journaled = state_->journal.last_seq();
    const double cpu_before = relay_cpu_seconds(path);
    auto done = std::make_shared<std::promise<Transfer>>();
    auto result = done->get_future();
    relay::set_kernel_copy(path != Path::RelayBuffered);
    asio::co_spawn(sources_, drive(path, load, done), asio::detached);
    if (result.wait_for(300s) != std::future_status::ready) return failed("no end within 300 s");
    Transfer out = result.get();
    // A proxy may close towards the sender before the receiver has read
    // everything: the transfer ends when both sides are done.
    const auto until = Clock::now() + 10s;
    while (sunk_streams_.load() < load.streams && Clock::now() < until) std::this_thread::sleep_for(1ms);
    {
      std::lock_guard lock(sunk_mutex_);
      out.seconds = std::max(out.seconds, std::chrono::duration<double>(last_sunk_ - out.start).count());
    }
    out.relay_cpu = relay_cpu_seconds(path) - cpu_before;
    if (out.error.empty() && sunk_bytes_.load() != out.bytes)
      out.error = fmt::format("receiver got {} bytes of {} over {} connections ({} from earlier rounds)",
                              sunk_bytes_.load(), out.bytes, sunk_streams_.load(), stragglers_.load());
    if (out.error.empty() && through_relay(path)) {
      // The record is filed just after the relay closes towards the sender.
      while (state_->journal.last_seq() < journaled + load.streams && Clock::now() < until)
        std::this_thread::sleep_for(1ms);
      const auto last = state_->journal.newest(1);
      const Outcome expected = path == Path::Trojan ? Outcome::Proxy : Outcome::Direct;
      if (state_->journal.last_seq() != journaled + load.streams || last.front().outcome != expected ||
          last.front().bytes_sent != load.per_stream)
        out.error = "the journal does not show the transfer";
    }
    return out;
  }

  // RSS growth per connection for `kIdleConnections` idle connections: of
  // this process through the relay (kernel copy, then buffers only), and of
  // the microsocks process.
  // Per connection, KiB: growth of the resident set, and (in this process
  // only) of the heap in use, which freed memory left by earlier work cannot hide.
  struct IdleCost {
    double rss = -1;
    double heap = -1;
    double descriptors = -1;  // open descriptors of the measured process
  };
  struct Idle {
    IdleCost relay;
    IdleCost relay_buffered;
    IdleCost trojan;
    IdleCost microsocks;
  };
  Idle idle_memory() {
    Idle idle;
    idle.relay = idle_through(Path::Relay);
    idle.relay_buffered = idle_through(Path::RelayBuffered);
    idle.trojan = idle_through(Path::Trojan);
    idle.microsocks = idle_through(Path::Microsocks);
    return idle;
  }

  std::string problem() const { return problem_; }

 private:
  // CPU time so far of what carries the bytes along `path`: this process
  // without the generator's two threads (the relay's workers, then), or the
  // microsocks process.
  double relay_cpu_seconds(Path path) {
    if (path == Path::Microsocks) return process_cpu_seconds(socks_.pid());
    if (!through_relay(path)) return 0;
    return clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - thread_cpu_seconds(source_thread_) -
           thread_cpu_seconds(sink_thread_);
  }

  Bench() {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    sink_port_ = start_sink();
    Config config;
    config.default_action = Action::block;
    Rule tunnel;
    tunnel.name = "нагрузка туннелем";
    tunnel.action = Action::proxy;
    tunnel.outbound = OutboundKind::trojan;
    tunnel.match.process = {kTunnelProcess};
    Rule bulk;
    bulk.name = "нагрузка";
    bulk.action = Action::direct;
    bulk.match.port = {sink_port_};
    config.rules = {tunnel, bulk};
    if (!start_tunnel(config)) return;
    state_ = SharedState::create(config);
    state_->set_outbound_alive(true);
    auto runtime = Runtime::create();
    if (!runtime) {
      problem_ = runtime.error();
      return;
    }
    runtime_ = std::move(runtime).value();
    tcp::acceptor acceptor(runtime_->context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    relay_port_ = acceptor.local_endpoint().port();
    asio::co_spawn(runtime_->context(), relay::serve(state_, std::move(acceptor)), asio::detached);
    if (!socks_.running()) problem_ = "microsocks did not start: " + socks_.log();
    source_thread_ = std::thread([this] { sources_.run(); });
    sink_thread_ = std::thread([this] { sinks_.run(); });
  }

  // Debian's trojan server with a certificate for 127.0.0.1 from an
  // authority the relay's TLS client is told to trust; strangers' bytes would
  // go to a silent server, never to the receiver.
  bool start_tunnel(Config& config) {
    static const test_pki::Authority authority("Quillmesh bench CA");
    if (auto added = trust::add_test_authority(authority.pem()); !added) {
      problem_ = added.error();
      return false;
    }
    const auto cert = authority.issue({"IP:127.0.0.1"});
    const auto fallback = peers::start_silent(sinks_, std::make_shared<peers::Tally>());
    tunnel_.emplace(cert.cert, cert.key, kTunnelPassword, fallback);
    if (!tunnel_->running()) {
      problem_ = "trojan did not start: " + tunnel_->log();
      return false;
    }
    config.trojan.server = "127.0.0.1";
    config.trojan.port = tunnel_->port();
    config.trojan.password = kTunnelPassword;
    return true;
  }

  NatEntry entry(Path path = Path::Relay) const {
    NatEntry e;
    e.process = path == Path::Trojan ? kTunnelProcess : "bench";
    e.dest_addr = htonl(INADDR_LOOPBACK);
    e.dest_port = sink_port_;
    e.verdict = NatVerdict::AwaitHost;
    return e;
  }

  // The receiver: reads each connection to its end, then closes it.
  std::uint16_t start_sink() {
    auto acceptor = std::make_shared<tcp::acceptor>(sinks_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(
        sinks_,
        [this, acceptor]() -> asio::awaitable<void> {
          for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(kNoThrow);
            if (ec) co_return;
            asio::co_spawn(sinks_, drain(std::move(socket), round_.load()), asio::detached);
          }
        },
        asio::detached);
    return acceptor->local_endpoint().port();
  }

  // Counts for the round during which the connection came in, so that a
  // straggler of an earlier round cannot pass for this one.
  asio::awaitable<void> drain(tcp::socket socket, int round) {
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    std::uint64_t got = 0;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.get(), kChunk), kNoThrow);
      got += n;
      if (ec) break;
    }
    std::lock_guard lock(sunk_mutex_);
    if (round != round_.load()) {
      ++stragglers_;
      co_return;
    }
    sunk_bytes_ += got;
    last_sunk_ = Clock::now();
    ++sunk_streams_;
  }

  // One sending socket, connected along `path` and ready for the payload.
  asio::awaitable<std::optional<tcp::socket>> open(Path path, std::string& error) {
    tcp::socket s(sources_);
    std::error_code ec;
    s.open(tcp::v4(), ec);
    if (!ec) s.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (ec) {
      error = "bind: " + ec.message();
      co_return std::nullopt;
    }
    std::uint16_t to = sink_port_;
    if (through_relay(path)) {
      state_->nat.insert(s.local_endpoint().port(), entry(path));
      to = relay_port_;
    } else if (path == Path::Microsocks) {
      to = socks_.port();
    }
    std::tie(ec) = co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), to), kNoThrow);
    if (ec) {
      error = "connect: " + ec.message();
      co_return std::nullopt;
    }
    if (path == Path::Microsocks) {
      const std::array<std::uint8_t, 3> greeting{5, 1, 0};
      const std::array<std::uint8_t, 10> request{
          5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(sink_port_ >> 8), static_cast<std::uint8_t>(sink_port_)};
      std::array<std::uint8_t, 2> choice{};
      std::array<std::uint8_t, 10> reply{};
      std::size_t n = 0;
      std::tie(ec, n) = co_await asio::async_write(s, asio::buffer(greeting), kNoThrow);
      if (!ec) std::tie(ec, n) = co_await asio::async_read(s, asio::buffer(choice), kNoThrow);
      if (!ec) std::tie(ec, n) = co_await asio::async_write(s, asio::buffer(request), kNoThrow);
      if (!ec) std::tie(ec, n) = co_await asio::async_read(s, asio::buffer(reply), kNoThrow);
      if (ec || choice[1] != 0 || reply[1] != 0) {
        error = "SOCKS5 handshake failed";
        co_return std::nullopt;
      }
    }
    co_return std::move(s);
  }

  // Sends the payload, ends the sending side and waits for the far end to close.
  static asio::awaitable<std::string> send_all(tcp::socket& s, std::uint64_t bytes) {
    static const std::vector<char> payload(kChunk, 'q');
    while (bytes > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kChunk));
      auto [ec, written] = co_await asio::async_write(s, asio::buffer(payload.data(), n), kNoThrow);
      if (ec) co_return "send: " + ec.message();
      bytes -= written;
    }
    std::error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
    char sink[256];
    for (;;) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(sink), kNoThrow);
      if (rec) break;
    }
    co_return std::string();
  }

  asio::awaitable<void> drive(Path path, Load load, std::shared_ptr<std::promise<Transfer>> done) {
    std::vector<std::shared_ptr<tcp::socket>> sockets;
    std::string error;
    for (int i = 0; i < load.streams; ++i) {
      auto s = co_await open(path, error);
      if (!s) {
        done->set_value(failed(error));
        co_return;
      }
      sockets.push_back(std::make_shared<tcp::socket>(std::move(*s)));
    }
    struct Run {
      Clock::time_point start = Clock::now();
      int left;
      std::string error;
      std::uint64_t bytes;
      std::shared_ptr<std::promise<Transfer>> done;
    };
    auto run = std::make_shared<Run>();
    run->left = load.streams;
    run->bytes = load.per_stream * static_cast<std::uint64_t>(load.streams);
    run->done = done;
    for (auto& s : sockets) {
      asio::co_spawn(
          sources_,
          [s, run, per = load.per_stream]() -> asio::awaitable<void> {
            auto e = co_await send_all(*s, per);
            if (!e.empty()) run->error = e;
            if (--run->left == 0) {
              const double seconds = std::chrono::duration<double>(Clock::now() - run->start).count();
              run->done->set_value({run->error, seconds, run->bytes, run->start});
            }
          },
          asio::detached);
    }
  }

  // Blocking, raw sockets, so that the generator itself adds nothing to RSS.
  IdleCost idle_through(Path path) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(listener, 4096);
    socklen_t len = sizeof at;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
    const std::uint16_t hold_port = ntohs(at.sin_port);
    std::vector<int> held;
    std::thread holder([&] {
      for (int i = 0; i < kIdleConnections; ++i) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        held.push_back(fd);
      }
    });

    NatEntry e = entry(path);
    e.dest_port = hold_port;
    std::vector<int> clients;
    for (int i = 0; i < kIdleConnections; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
      len = sizeof local;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
      if (through_relay(path)) state_->nat.insert(ntohs(local.sin_port), e);
      clients.push_back(fd);
    }
    // The holding port is not in the rules: one rule more for it.
    relay::set_kernel_copy(path != Path::RelayBuffered);
    if (through_relay(path)) {
      Config c = state_->config_copy();
      Rule hold;
      hold.name = "простой";
      hold.action = Action::direct;
      hold.match.port = {hold_port};
      c.rules.push_back(hold);
      state_->replace_config(c);
      state_->recompile_rules();
    }

    const pid_t measured = through_relay(path) ? 0 : socks_.pid();
    const std::uint64_t before = rss_kib(measured);
    const std::size_t heap_before = heap_in_use();
    const std::size_t descriptors_before = open_descriptors(measured);
    const std::string request(kIdleRequest, 'r');
    for (int fd : clients) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(through_relay(path) ? relay_port_ : socks_.port());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) continue;
      if (path == Path::Microsocks) {
        const unsigned char greeting[3] = {5, 1, 0};
        const unsigned char req[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(hold_port >> 8),
                                       static_cast<unsigned char>(hold_port)};
        unsigned char reply[10];
        ::send(fd, greeting, sizeof greeting, MSG_NOSIGNAL);
        ::recv(fd, reply, 2, MSG_WAITALL);
        ::send(fd, req, sizeof req, MSG_NOSIGNAL);
        ::recv(fd, reply, 10, MSG_WAITALL);
      }
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
    holder.join();
    std::this_thread::sleep_for(500ms);  // every relayed request has reached the holder
    const std::uint64_t after = rss_kib(measured);
    const std::size_t heap_after = heap_in_use();
    const std::size_t descriptors_after = open_descriptors(measured);
    for (int fd : clients) ::close(fd);
    for (int fd : held) ::close(fd);
    ::close(listener);
    std::this_thread::sleep_for(500ms);
    if (held.size() != static_cast<std::size_t>(kIdleConnections)) return {};
    IdleCost cost;
    cost.rss = static_cast<double>(after - std::min(after, before)) / kIdleConnections;
    // This process holds the generator's sockets too: the far end's, accepted
    // during the measurement (the program's sockets were opened before it).
    const std::size_t generator = measured == 0 ? kIdleConnections : 0;
    cost.descriptors =
        static_cast<double>(descriptors_after - std::min(descriptors_after, descriptors_before + generator)) /
        kIdleConnections;
    if (measured == 0)
      cost.heap = static_cast<double>(heap_after - std::min(heap_after, heap_before)) / 1024 / kIdleConnections;
    return cost;
  }

  asio::io_context sources_;
  asio::io_context sinks_;
  asio::executor_work_guard<asio::io_context::executor_type> source_work_{sources_.get_executor()};
  asio::executor_work_guard<asio::io_context::executor_type> sink_work_{sinks_.get_executor()};
  std::atomic<std::uint64_t> sunk_bytes_{0};
  std::atomic<int> sunk_streams_{0};
  std::atomic<int> round_{0};
  std::atomic<int> stragglers_{0};
  std::mutex sunk_mutex_;
  Clock::time_point last_sunk_;
  std::uint16_t sink_port_ = 0;
  std::shared_ptr<SharedState> state_;
  std::unique_ptr<Runtime> runtime_;
  std::uint16_t relay_port_ = 0;
  peers::Microsocks socks_;
  std::optional<peers::TrojanServer> tunnel_;
  std::string problem_;
  std::thread source_thread_;
  std::thread sink_thread_;
};

}  // namespace

namespace {

// MB/s (10^6 bytes) of every round, per path and load.
std::map<std::pair<Path, int>, std::vector<double>>& samples() {
  static std::map<std::pair<Path, int>, std::vector<double>> s;
  return s;
}
// CPU milliseconds per GiB carried of every round, per path and load.
std::map<std::pair<Path, int>, std::vector<double>>& cpu_samples() {
  static std::map<std::pair<Path, int>, std::vector<double>> s;
  return s;
}
Bench::Idle idle_kib;

void BM_Bulk(benchmark::State& state, Path path, int load_index) {
  Bench& bench = Bench::get();
  if (!bench.problem().empty()) {
    state.SkipWithError(bench.problem().c_str());
    return;
  }
  const Load& load = kLoads[load_index];
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const Transfer t = bench.transfer(path, load);
    if (!t.error.empty()) {
      state.SkipWithError(t.error.c_str());
      return;
    }
    state.SetIterationTime(t.seconds);
    samples()[{path, load_index}].push_back(static_cast<double>(t.bytes) / t.seconds / 1e6);
    cpu_samples()[{path, load_index}].push_back(t.relay_cpu * 1e3 / (static_cast<double>(t.bytes) / (1 << 30)));
    bytes += t.bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_IdleConnections(benchmark::State& state) {
  Bench& bench = Bench::get();
  if (!bench.problem().empty()) {
    state.SkipWithError(bench.problem().c_str());
    return;
  }
  for (auto _ : state) idle_kib = bench.idle_memory();
  state.counters["relay_KiB_per_conn"] = idle_kib.relay.rss;
  state.counters["relay_buffers_KiB_per_conn"] = idle_kib.relay_buffered.rss;
  state.counters["trojan_KiB_per_conn"] = idle_kib.trojan.rss;
  state.counters["microsocks_KiB_per_conn"] = idle_kib.microsocks.rss;
  state.counters["relay_fds_per_conn"] = idle_kib.relay.descriptors;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print_summary() {
  std::printf("\nThroughput on loopback, median of %d rounds, MB/s (share of the limit)\n", kRounds);
  std::printf("%-34s", "");
  for (const auto& load : kLoads) std::printf("%-28s", load.name);
  std::printf("\n");
  for (Path p : kPaths) {
    std::printf("%-34s", path_name(p));
    for (int l = 0; l < 2; ++l) {
      const double mbps = median(samples()[{p, l}]);
      const double limit = median(samples()[{Path::Direct, l}]);
      const std::string cell =
          p == Path::Direct ? fmt::format("{:.0f}", mbps) : fmt::format("{:.0f} ({:.0f}%)", mbps, 100 * mbps / limit);
      std::printf("%-28s", cell.c_str());
    }
    std::printf("\n");
  }
  for (Path p : {Path::Relay, Path::RelayBuffered}) {
    std::printf("%-34s", fmt::format("{} / microsocks", p == Path::Relay ? "relay" : "relay, buffers only").c_str());
    for (int l = 0; l < 2; ++l) {
      const double socks = median(samples()[{Path::Microsocks, l}]);
      const std::string cell = fmt::format("{:.2f}", socks > 0 ? median(samples()[{p, l}]) / socks : 0.0);
      std::printf("%-28s", cell.c_str());
    }
    std::printf("\n");
  }
  // What TLS adds to the buffered copy: the Trojan route against the same
  // relay without TLS.
  std::printf("%-34s", "Trojan route / buffers only");
  for (int l = 0; l < 2; ++l) {
    const double buffered = median(samples()[{Path::RelayBuffered, l}]);
    const std::string cell =
        fmt::format("{:.2f}", buffered > 0 ? median(samples()[{Path::Trojan, l}]) / buffered : 0.0);
    std::printf("%-28s", cell.c_str());
  }
  std::printf("\n");
  // Throughput on 2 shared cores depends on the generator too; the CPU the
  // relay itself spends per byte does not.
  std::printf("\nCPU of the relay (microsocks: its process) per GiB carried, ms, median\n");
  for (Path p : kPaths) {
    if (p == Path::Direct) continue;
    std::printf("%-34s", path_name(p));
    for (int l = 0; l < 2; ++l) std::printf("%-28s", fmt::format("{:.0f}", median(cpu_samples()[{p, l}])).c_str());
    std::printf("\n");
  }
  std::printf("\nIdle connections (%d, each after a %zu-byte request), per connection: KiB, descriptors\n", kIdleConnections,
              kIdleRequest);
  std::printf("%-34s%-28s%-28s%s\n", "", "RSS growth", "heap in use", "descriptors");
  const std::pair<const char*, Bench::IdleCost> idle_rows[] = {{"relay, this process", idle_kib.relay},
                                                               {"relay with buffers only", idle_kib.relay_buffered},
                                                               {"relay, Trojan route", idle_kib.trojan},
                                                               {"microsocks, its process", idle_kib.microsocks}};
  for (const auto& [name, cost] : idle_rows) {
    const std::string heap = cost.heap < 0 ? "-" : fmt::format("{:.1f}", cost.heap);
    std::printf("%-34s%-28s%-28s%.2f\n", name, fmt::format("{:.1f}", cost.rss).c_str(), heap.c_str(),
                cost.descriptors);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int l = 0; l < 2; ++l) {
    for (Path p : kPaths) {
      benchmark::RegisterBenchmark(fmt::format("bulk/{}/{}", kLoads[l].name, path_name(p)).c_str(), BM_Bulk, p, l)
          ->Iterations(kRounds)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("idle_connections", BM_IdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  print_summary();
  benchmark::Shutdown();
  Bench::instance().reset();
}
