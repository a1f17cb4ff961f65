// A packet driver library for the binding's tests: the seven functions with
// behaviour chosen by the filter text, and what they were called with
// recorded in exported variables. Built also without some functions
// (FAKE_WITHOUT_OPEN, FAKE_WITHOUT_SHUTDOWN).
//
// Filter texts: "fail:N" / "null:N" make open fail with code N (the invalid
// handle value / null); any other text opens. Words in it then steer the
// handle: "recv:ok:N" (receive N bytes), "recv:err:N", "send:err:N".

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "windivert.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

#define RECORDED __attribute__((visibility("default")))

extern "C" {
RECORDED int fake_open_calls = 0;
RECORDED int fake_stale_driver = 0;  // while set, every open meets another version's driver (654)
RECORDED int fake_open_layer = -1;
RECORDED int fake_open_priority = 0;
RECORDED std::uint64_t fake_open_flags = 0;
RECORDED int fake_close_calls = 0;
RECORDED void* fake_last_closed = nullptr;
RECORDED int fake_shutdown_how = 0;
RECORDED const void* fake_recv_packet = nullptr;
RECORDED std::uint32_t fake_recv_len = 0;
RECORDED std::uint32_t fake_send_len = 0;
RECORDED int fake_param = -1;
RECORDED std::uint64_t fake_param_value = 0;
RECORDED std::uint64_t fake_checksum_flags = 99;
RECORDED const DivertAddress* fake_checksum_addr = nullptr;
}

namespace {

struct FakeHandle {
  std::string filter;
  bool shut = false;
};

// The number after `word` in the filter, or -1.
long number_after(const std::string& filter, const char* word) {
  const auto at = filter.find(word);
  if (at == std::string::npos) return -1;
  return std::strtol(filter.c_str() + at + std::strlen(word), nullptr, 10);
}

int fail_with(long code) {
  errno = static_cast<int>(code);
  return 0;
}

}  // namespace

#ifndef FAKE_WITHOUT_OPEN
FAKE_EXPORT void* WinDivertOpen(const char* filter, int layer, std::int16_t priority, std::uint64_t flags) {
  ++fake_open_calls;
  fake_open_layer = layer;
  fake_open_priority = priority;
  fake_open_flags = flags;
  if (fake_stale_driver != 0) {
    errno = static_cast<int>(windivert::kErrorDriverFailedPriorUnload);
    return reinterpret_cast<void*>(~std::uintptr_t{0});
  }
  const std::string text(filter);
  if (const long code = number_after(text, "fail:"); code >= 0) {
    errno = static_cast<int>(code);
    return reinterpret_cast<void*>(~std::uintptr_t{0});
  }
  if (const long code = number_after(text, "null:"); code >= 0) {
    errno = static_cast<int>(code);
    return nullptr;
  }
  return new FakeHandle{text};
}
#endif

FAKE_EXPORT int WinDivertRecv(void* handle, void* packet, std::uint32_t packet_len, std::uint32_t* recv_len,
                              DivertAddress* addr) {
  auto* h = static_cast<FakeHandle*>(handle);
  fake_recv_packet = packet;
  fake_recv_len = packet_len;
  if (h->shut) return fail_with(windivert::kErrorNoData);
  if (const long code = number_after(h->filter, "recv:err:"); code >= 0) return fail_with(code);
  *recv_len = static_cast<std::uint32_t>(number_after(h->filter, "recv:ok:"));
  addr->event = windivert::kEventConnect;
  return 1;
}

FAKE_EXPORT int WinDivertSend(void* handle, const void*, std::uint32_t packet_len, std::uint32_t* send_len,
                              const DivertAddress*) {
  auto* h = static_cast<FakeHandle*>(handle);
  fake_send_len = packet_len;
  if (const long code = number_after(h->filter, "send:err:"); code >= 0) return fail_with(code);
  *send_len = packet_len;
  return 1;
}

#ifndef FAKE_WITHOUT_SHUTDOWN
FAKE_EXPORT int WinDivertShutdown(void* handle, int how) {
  fake_shutdown_how = how;
  static_cast<FakeHandle*>(handle)->shut = true;
  return 1;
}
#endif

FAKE_EXPORT int WinDivertClose(void* handle) {
  ++fake_close_calls;
  fake_last_closed = handle;
  delete static_cast<FakeHandle*>(handle);
  return 1;
}

FAKE_EXPORT int WinDivertHelperCalcChecksums(void*, std::uint32_t, DivertAddress* addr, std::uint64_t flags) {
  fake_checksum_flags = flags;
  fake_checksum_addr = addr;
  return 0;  // a failure the binding must ignore
}

FAKE_EXPORT int WinDivertSetParam(void*, int param, std::uint64_t value) {
  fake_param = param;
  fake_param_value = value;
  return 0;  // a failure the binding must ignore
}
