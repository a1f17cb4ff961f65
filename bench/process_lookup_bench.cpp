// What process attribution costs the capture thread, with 300 extra
// processes each holding an established loopback connection:
// - owner_of_port of a port its snapshot lacks (every new connection's SYN:
//   a fresh read of the TCP table and of every process's sockets), and of a
//   port a fresh snapshot holds;
// - process_of on an empty cache (one image-path query) and on a warm one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "proc.h"
#include "tcptable.h"

namespace {

constexpr int kProcesses = 300;
// Nothing listens or connects here, so the snapshot never holds it.
constexpr std::uint16_t kAbsentPort = 1;

std::vector<pid_t> g_children;
std::vector<std::uint16_t> g_child_ports;  // the local port of each child's connection

std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Forks the children; each connects to our listener and sleeps until killed
// (or until we die).
bool start_children() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, kProcesses) != 0)
    return false;
  a.sin_port = htons(local_port(listener));
  const pid_t parent = getpid();
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);
      const int s = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(1);
      for (;;) pause();
    }
    g_children.push_back(pid);
    const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) return false;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &len);
    g_child_ports.push_back(ntohs(peer.sin_port));  // kept open: the parent's side stays in the table
  }
  return true;
}

void stop_children() {
  for (pid_t pid : g_children) kill(pid, SIGKILL);
  for (pid_t pid : g_children) waitpid(pid, nullptr, 0);
}

void BM_OwnerOfPortNewConnection(benchmark::State& state) {
  TcpOwnerTable table;
  for (auto _ : state) benchmark::DoNotOptimize(table.owner_of_port(kAbsentPort));
  const auto rows = tcptable::system_rows();
  state.counters["rows"] = rows ? static_cast<double>(rows->size()) : 0;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OwnerOfPortNewConnection)->Unit(benchmark::kMicrosecond);

void BM_OwnerOfPortFreshSnapshot(benchmark::State& state) {
  TcpOwnerTable table;
  std::size_t i = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    const auto owner = table.owner_of_port(g_child_ports[i++ % g_child_ports.size()]);
    found += owner.has_value();
  }
  state.counters["found"] = benchmark::Counter(static_cast<double>(found) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OwnerOfPortFreshSnapshot);

void BM_ProcessOfColdCache(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    ProcessCache cache;
    benchmark::DoNotOptimize(cache.process_of(static_cast<std::uint32_t>(g_children[i++ % g_children.size()])));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessOfColdCache)->Unit(benchmark::kMicrosecond);

void BM_ProcessOfWarmCache(benchmark::State& state) {
  ProcessCache cache;
  for (pid_t pid : g_children) cache.process_of(static_cast<std::uint32_t>(pid));
  std::size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(cache.process_of(static_cast<std::uint32_t>(g_children[i++ % g_children.size()])));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessOfWarmCache);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const bool started = start_children();
  if (!started) std::fprintf(stderr, "could not start %d processes with connections\n", kProcesses);
  if (started) benchmark::RunSpecifiedBenchmarks();
  stop_children();
  benchmark::Shutdown();
  return started ? 0 : 1;
}
