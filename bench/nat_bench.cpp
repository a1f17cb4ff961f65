// The capture thread's per-packet cost: get and touch on the interception
// table, alone and with a second thread doing the same at once.
#include <benchmark/benchmark.h>

#include "nat.h"

namespace {

// Ports 50000 to 51999 each hold one entry.
constexpr int kEntries = 2000;
constexpr std::uint16_t kFirstPort = 50000;

// Filled once on first use and never deleted, so every benchmark thread shares the same table.
NatTable& table() {
  static NatTable* t = [] {
    auto* t = new NatTable;
    for (int i = 0; i < kEntries; ++i) {
      NatEntry e;
      e.process = "msedgewebview2.exe";
      e.host = "www.example.com";
      e.dest_addr = 0x0200A8C0;
      e.dest_port = 443;
      t->insert(static_cast<std::uint16_t>(kFirstPort + i), e);
    }
    return t;
  }();
  return *t;
}

void BM_GetTouch(benchmark::State& state) {
  NatTable& t = table();
  // The second thread starts 7 ports further on; when i wraps at 65536, i % kEntries still keeps
  // the port within the filled range.
  std::uint16_t i = static_cast<std::uint16_t>(state.thread_index() * 7);
  for (auto _ : state) {
    const auto port = static_cast<std::uint16_t>(kFirstPort + i % kEntries);
    auto e = t.get(port);
    benchmark::DoNotOptimize(e);
    t.touch(port);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
// Each benchmark runs with one and with two threads; real time is used so that contention between
// them shows.
BENCHMARK(BM_GetTouch)->Threads(1)->Threads(2)->UseRealTime();

// Port 1000 is never inserted, so every get misses and every touch is on an absent port.
void BM_GetMissTouch(benchmark::State& state) {
  NatTable& t = table();
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.get(1000));
    t.touch(1000);
  }
}
BENCHMARK(BM_GetMissTouch)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
