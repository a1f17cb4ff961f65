#pragma once
// The control panel of the packet driver library that the engine's layer
// tests load (engine_fake_divert.cpp): the test hands packets and events to
// the four handles and reads back what the engine sent, opened and set.
// Library and test are built by the same compiler from this header, so the
// panel is shared as a plain C++ object.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "windivert.h"

struct FakeDivertPacket {
  int layer = 0;  // 0 SOCKET, 1 NETWORK, 2 UDP, 3 IPv6 (by filter text)
  std::vector<std::uint8_t> bytes;
  DivertAddress addr{};
};

struct FakeDivertOpen {
  std::string filter;
  int layer = 0;
  std::int16_t priority = 0;
  std::uint64_t flags = 0;
};

struct FakeDivertParam {
  int layer = 0;
  int param = 0;
  std::uint64_t value = 0;
};

struct FakeDivertControl {
  std::mutex mu;
  std::condition_variable cv;

  // Set by the test.
  int fail_open_layer = -1;           // open of this layer fails ...
  std::uint32_t fail_open_code = 0;   // ... with this code
  std::uint32_t send_error[4] = {};   // non-zero: every send on the layer fails with it
  std::deque<FakeDivertPacket> incoming[4];
  std::deque<std::uint32_t> recv_errors[4];  // failures handed out before the next packet

  // Recorded by the library.
  std::vector<FakeDivertOpen> opened;
  std::vector<FakeDivertParam> params;
  std::vector<int> shutdowns;  // layers, in call order
  int closes = 0;
  int recv_calls[4] = {};      // entered, including the one blocked now
  std::vector<FakeDivertPacket> sent;

  // Clears everything (no handle may be open).
  void reset() {
    std::lock_guard lock(mu);
    fail_open_layer = -1;
    fail_open_code = 0;
    for (int i = 0; i < 4; ++i) {
      send_error[i] = 0;
      incoming[i].clear();
      recv_errors[i].clear();
      recv_calls[i] = 0;
    }
    opened.clear();
    params.clear();
    shutdowns.clear();
    closes = 0;
    sent.clear();
  }
};

extern "C" FakeDivertControl* fake_divert_control();
