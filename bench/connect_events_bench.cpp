// Connect events of the packet stand-in's socket layer (BPF sock_ops): how
// long after each connect() its event reaches a receiver, whether any is
// lost, and what the kernel program adds to connect() itself. Loopback
// connects of this process, one after another; needs root.
//
//   bench_connect_events [WinDivert.dll] [CONNECTS]   (defaults: ./WinDivert.dll, 5000)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "windivert.h"

namespace {

// Nanoseconds on CLOCK_MONOTONIC; the receiver subtracts each event's timestamp from this value,
// so a delay is only meaningful if that timestamp counts on the same clock.
std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Takes the samples by value, sorts them and picks index floor(p·(n−1)), in microseconds: with
// 5000 samples, p=0.99 gives index 4949 and p=1.0 the maximum; no samples give 0.
double percentile(std::vector<std::int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))]) / 1000.0;
}

// `count` blocking loopback connects; the time each connect() took.
std::vector<std::int64_t> connect_many(const sockaddr_in& server, int count) {
  std::vector<std::int64_t> took;
  took.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const std::int64_t before = now_ns();
    // Only connects that succeed are timed, so the result can hold fewer than `count` samples.
    if (connect(s, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) took.push_back(now_ns() - before);
    close(s);
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dll = argc > 1 ? argv[1] : "./WinDivert.dll";
  // A non-numeric argument makes atoi return 0, and then no connects are made.
  const int connects = argc > 2 ? std::atoi(argv[2]) : 5000;
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root\n");
    return 1;
  }
  // The library must be loaded before open() is called on it.
  if (auto loaded = windivert::load(dll); !loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 1;
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof server;
  // Binding to port 0 lets the kernel pick one, and getsockname writes it back into `server` for
  // every connect.
  if (bind(listener, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 || listen(listener, 4096) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&server), &len) != 0)
    return 1;
  std::atomic<bool> done{false};
  // Closes each accepted connection; `done` is only checked after accept() returns, so the
  // listener's shutdown is what wakes it at the end.
  std::thread acceptor([&] {
    while (!done.load()) {
      const int c = accept(listener, nullptr, nullptr);
      if (c >= 0) close(c);
    }
  });

  // The baseline runs before the handle exists, so its connects produce no events.
  const auto without = connect_many(server, connects);

  auto handle = windivert::open(windivert::kFilterSocket, windivert::Layer::Socket, 1000,
                                windivert::kFlagSniff | windivert::kFlagRecvOnly);
  if (!handle) {
    std::fprintf(stderr, "%s\n", handle.error().c_str());
    return 1;
  }
  // The socket layer reports connects from the whole system; only events of this process to the
  // listener's port count.
  const auto port = ntohs(server.sin_port);
  const auto pid = static_cast<std::uint32_t>(getpid());
  std::vector<std::int64_t> delays;
  delays.reserve(static_cast<std::size_t>(connects));
  std::thread receiver([&] {
    for (;;) {
      DivertAddress addr{};
      const auto got = windivert::recv(*handle, {}, addr);
      // Any outcome other than a packet ends the thread, which is how the handle's shutdown stops
      // it.
      if (got.kind != windivert::RecvOutcome::Packet) return;
      // `delays` is filled only by this thread and read only after receiver.join().
      if (addr.socket.process_id == pid && addr.socket.remote_port == port)
        delays.push_back(now_ns() - addr.timestamp);
    }
  });
  const auto with = connect_many(server, connects);
  // Late events are waited for a little, then the count is taken.
  usleep(500000);
  // The handle is shut down first so the receiver ends, then `done` is set, then the listener's
  // shutdown wakes the acceptor's blocking accept().
  windivert::shutdown(*handle);
  receiver.join();
  done.store(true);
  shutdown(listener, SHUT_RDWR);
  close(listener);
  acceptor.join();

  // Lost is successful connects minus matched events; it is signed, so more events than connects
  // show as a negative count.
  std::printf("connects: %d, events: %zu, lost: %zd\n", connects, delays.size(),
              static_cast<std::ptrdiff_t>(with.size()) - static_cast<std::ptrdiff_t>(delays.size()));
  std::printf("connect-to-event delay, us: p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n", percentile(delays, 0.5),
              percentile(delays, 0.9), percentile(delays, 0.99), percentile(delays, 1.0));
  std::printf("connect() without events, us: p50 %.1f  p99 %.1f\n", percentile(without, 0.5),
              percentile(without, 0.99));
  std::printf("connect() with events,    us: p50 %.1f  p99 %.1f\n", percentile(with, 0.5), percentile(with, 0.99));
  return 0;
}
