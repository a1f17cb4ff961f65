// A packet driver library for the engine's layer tests: four queues, one per
// filter the engine opens, fed by the test; receives block until a packet,
// an error or shutdown comes. Checksums are computed like the driver does.

#include "engine_fake_divert.h"

#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>

#include "checksum.h"

// C linkage and default visibility make these names plain exported symbols, the form that dlsym
// and the engine's library loader look up.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// One panel per loaded copy of the library, handed out through fake_divert_control. Every access
// to its fields goes through control.mu.
FakeDivertControl control;

// Created by WinDivertOpen and deleted by WinDivertClose. The layer value indexes the four
// per-layer arrays of the panel.
struct Handle {
  int layer = 0;
  bool shut = false;  // guarded by control.mu
};

// The index is the filter's position in the list, 0 to 3, and the all-UDP filter also maps to 2.
// Any other text gives -1, which makes the open fail with the invalid-parameter code.
int layer_of(std::string_view filter) {
  const std::string_view filters[4] = {windivert::kFilterSocket, windivert::kFilterNetwork, windivert::kFilterUdp,
                                       windivert::kFilterIpv6};
  for (int i = 0; i < 4; ++i)
    if (filter == filters[i]) return i;
  if (filter == windivert::kFilterUdpAll) return 2;  // the UDP layer while programs' UDP is routed
  return -1;
}

// Failures follow the driver's convention: the call returns 0 and the code is left in errno.
int fail_with(std::uint32_t code) {
  errno = static_cast<int>(code);
  return 0;
}

}  // namespace

FAKE_EXPORT FakeDivertControl* fake_divert_control() { return &control; }

FAKE_EXPORT void* WinDivertOpen(const char* filter, int layer, std::int16_t priority, std::uint64_t flags) {
  const int index = layer_of(filter);
  std::lock_guard lock(control.mu);
  // Every open is recorded, including those that then fail, so tests can count how far a start
  // got.
  control.opened.push_back({filter, layer, priority, flags});
  if (index < 0) {
    errno = static_cast<int>(windivert::kErrorInvalidParameter);
    return nullptr;
  }
  if (index == control.fail_open_layer) {
    errno = static_cast<int>(control.fail_open_code);
    return nullptr;
  }
  // A handle starts open; only WinDivertShutdown sets shut.
  return new Handle{index};
}

FAKE_EXPORT int WinDivertRecv(void* handle, void* packet, std::uint32_t packet_len, std::uint32_t* recv_len,
                              DivertAddress* addr) {
  auto* h = static_cast<Handle*>(handle);
  std::unique_lock lock(control.mu);
  // The call is counted as soon as it is entered and waiters are woken. Tests can thus see that
  // the engine's loop is back in a receive even while it blocks here.
  ++control.recv_calls[h->layer];
  control.cv.notify_all();
  auto& queue = control.incoming[h->layer];
  auto& errors = control.recv_errors[h->layer];
  // Shutdown wins over queued work, and queued errors are handed out before any packet of the same
  // layer.
  control.cv.wait(lock, [&] { return h->shut || !queue.empty() || !errors.empty(); });
  if (h->shut) return fail_with(windivert::kErrorNoData);
  if (!errors.empty()) {
    const auto code = errors.front();
    errors.pop_front();
    return fail_with(code);
  }
  FakeDivertPacket next = std::move(queue.front());
  queue.pop_front();
  // A packet longer than the caller's buffer is cut to fit, and recv_len reports the bytes
  // actually copied.
  const auto n = std::min<std::size_t>(packet_len, next.bytes.size());
  if (n) std::memcpy(packet, next.bytes.data(), n);
  if (recv_len) *recv_len = static_cast<std::uint32_t>(n);
  *addr = next.addr;
  return 1;
}

FAKE_EXPORT int WinDivertSend(void* handle, const void* packet, std::uint32_t packet_len, std::uint32_t* send_len,
                              const DivertAddress* addr) {
  auto* h = static_cast<Handle*>(handle);
  std::lock_guard lock(control.mu);
  // A failing send returns before recording, so sent holds only sends that succeeded.
  if (control.send_error[h->layer]) return fail_with(control.send_error[h->layer]);
  const auto* bytes = static_cast<const std::uint8_t*>(packet);
  control.sent.push_back({h->layer, std::vector<std::uint8_t>(bytes, bytes + packet_len), *addr});
  control.cv.notify_all();
  if (send_len) *send_len = packet_len;
  return 1;
}

FAKE_EXPORT int WinDivertShutdown(void* handle, int) {
  auto* h = static_cast<Handle*>(handle);
  std::lock_guard lock(control.mu);
  // Setting shut and notifying wakes a receive blocked on this handle, which then fails with the
  // no-data code.
  h->shut = true;
  control.shutdowns.push_back(h->layer);
  control.cv.notify_all();
  return 1;
}

FAKE_EXPORT int WinDivertClose(void* handle) {
  std::lock_guard lock(control.mu);
  ++control.closes;
  // The notify lets a test waiting for all four closes wake as soon as the last one happens.
  delete static_cast<Handle*>(handle);
  control.cv.notify_all();
  return 1;
}

FAKE_EXPORT int WinDivertHelperCalcChecksums(void* packet, std::uint32_t packet_len, DivertAddress* addr,
                                             std::uint64_t) {
  // Each checksum whose flag in addr is 0 is requested. Flags are set to 1 only for the checksums
  // fill reports as done.
  const checksum::Which wanted{!addr->ip_checksum, !addr->tcp_checksum, !addr->udp_checksum};
  const auto done = checksum::fill(std::span(static_cast<std::uint8_t*>(packet), packet_len), wanted);
  if (done.ip) addr->ip_checksum = 1;
  if (done.tcp) addr->tcp_checksum = 1;
  if (done.udp) addr->udp_checksum = 1;
  return 1;
}

FAKE_EXPORT int WinDivertSetParam(void* handle, int param, std::uint64_t value) {
  std::lock_guard lock(control.mu);
  // Recorded in call order with the handle's layer; the start test checks three per handle.
  control.params.push_back({static_cast<Handle*>(handle)->layer, param, value});
  return 1;
}
