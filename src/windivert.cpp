/*
 * Binds WinDivert once per process and wraps its calls so that failures come back as messages or
 * outcomes. load resolves all seven entry points into one table and publishes it through an atomic
 * pointer. Every wrapper reaches the table through api(), which aborts if load has not yet
 * succeeded. open hands out a shared owner whose destructor closes the library handle, and tries
 * once more after stopping another loaded driver version.
 */
#include "windivert.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "paths.h"
#include "platform/driver_service.h"
#include "platform/dynlib.h"

namespace windivert {

namespace {

struct WinDivertApi {
  OpenFn open = nullptr;
  RecvFn recv = nullptr;
  SendFn send = nullptr;
  ShutdownFn shutdown = nullptr;
  CloseFn close = nullptr;
  CalcChecksumsFn calc_checksums = nullptr;
  SetParamFn set_param = nullptr;
};

// The library's code for ending both receiving and sending on a handle.
constexpr int kShutdownBoth = 3;
constexpr const char* kDriverFile = "WinDivert64.sys";

// Written once under the mutex, then read from any thread without locking.
WinDivertApi g_api;
// Null until load succeeds. The release store in load pairs with the acquire load in api(), so a
// reader that sees the pointer also sees every field of g_api.
std::atomic<const WinDivertApi*> g_table{nullptr};
// Serializes load so that two threads cannot bind the library and write g_api at the same time.
std::mutex g_load_mutex;

// Calling any wrapper before a successful load is a programming error: it prints to stderr and
// aborts instead of calling through a null pointer.
const WinDivertApi& api() {
  const WinDivertApi* table = g_table.load(std::memory_order_acquire);
  if (!table) {
    std::fputs("WinDivert не загружен — сначала вызовите windivert::load\n", stderr);
    std::abort();
  }
  return *table;
}

template <class Fn>
bool resolve(platform::DynLib lib, const char* name, Fn& out) {
  void* symbol = platform::dynlib_symbol(lib, name);
  if (!symbol) return false;
  out = reinterpret_cast<Fn>(symbol);
  return true;
}

// Any error while asking for the status, such as a denied folder, counts as absent.
bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

// A failed open comes back either as null or with all bits set, the value Windows uses for an
// invalid handle.
bool is_invalid_handle(void* h) { return h == nullptr || h == reinterpret_cast<void*>(~std::uintptr_t{0}); }

Result<void> stop_our_driver_service() { return platform::stop_driver_service(kDriverService); }

// Atomic, so that a test's set_driver_stop and the read in open on another thread do not race.
std::atomic<DriverStop> g_driver_stop{&stop_our_driver_service};

}  // namespace

void set_driver_stop(DriverStop stop) { g_driver_stop.store(stop); }

struct DivertHandle::Owner {
  void* handle = nullptr;
  // An Owner exists only after a successful open, so the table is bound here. The handle is closed
  // once, when the last DivertHandle copy goes.
  ~Owner() { api().close(handle); }
};

void* DivertHandle::native() const { return owner_ ? owner_->handle : nullptr; }

Result<void> load(const std::filesystem::path& dll) {
  std::lock_guard lock(g_load_mutex);
  // Rechecked under the lock: a caller that waited while another succeeded returns at once, so
  // g_api is written only once.
  if (g_table.load(std::memory_order_acquire)) return {};
  if (!file_exists(dll)) return fail("не найден файл " + utf8_of(dll));
  const auto driver = dll.parent_path() / kDriverFile;
  if (!file_exists(driver))
    return fail("рядом с DLL нет драйвера " + utf8_of(driver) + " — WinDivert ищет его в своей папке");
  std::uint32_t code = 0;
  platform::DynLib lib = platform::dynlib_load(dll, code);
  if (!lib) return fail("LoadLibrary(" + utf8_of(dll) + ") не удалась, код " + std::to_string(code));
  // The module stays mapped for the life of the process, even when a function is missing.
  WinDivertApi table;
  const char* missing = nullptr;
  // Stops at the first name that fails to resolve, so the message names the first missing function
  // in the order listed below.
  auto need = [&](const char* name, auto& slot) {
    if (!missing && !resolve(lib, name, slot)) missing = name;
  };
  need("WinDivertOpen", table.open);
  need("WinDivertRecv", table.recv);
  need("WinDivertSend", table.send);
  need("WinDivertShutdown", table.shutdown);
  need("WinDivertClose", table.close);
  need("WinDivertHelperCalcChecksums", table.calc_checksums);
  need("WinDivertSetParam", table.set_param);
  if (missing) return fail(std::string("в DLL нет функции ") + missing);
  // Published only after every symbol has resolved. On any earlier failure g_table stays null, and
  // a later load may try again.
  g_api = table;
  g_table.store(&g_api, std::memory_order_release);
  return {};
}

std::optional<std::uint32_t> mapped_ipv4(const std::uint32_t (&words)[4], bool allow_zero) {
  if (words[3] != 0 || words[2] != 0 || words[1] != 0x0000FFFF) return std::nullopt;
  if (!allow_zero && words[0] == 0) return std::nullopt;
  return words[0];
}

std::string open_error_text(std::uint32_t code, std::string_view filter) {
  switch (code) {
    case kErrorFileNotFound:
      return "рядом с WinDivert.dll не найден драйвер WinDivert64.sys";
    case kErrorAccessDenied:
      return "нет прав администратора — запустите программу с повышением";
    case kErrorInvalidParameter:
      return "драйвер отверг фильтр: " + std::string(filter);
    case kErrorInvalidImageHash:
      return "Windows отвергла подпись драйвера WinDivert64.sys";
    case kErrorDriverBlocked:
      return "загрузку драйвера заблокировал антивирус или политика Windows";
    case kErrorDriverFailedPriorUnload:
      // Closing the program that loaded it does not unload a driver.
      return "загружен драйвер WinDivert другой версии, и остановить его не удалось — перезагрузите компьютер "
             "или остановите службу драйвера (sc stop WinDivert)";
    case kErrorServiceDoesNotExist:
    case kErrorEndpointNotRegistered:
      return "выключена служба Windows «Служба базовой фильтрации» (BFE) — включите её и запустите программу снова";
    default:
      return "WinDivertOpen: код " + std::to_string(code);
  }
}

Result<DivertHandle> open(std::string_view filter, Layer layer, std::int16_t priority, std::uint64_t flags) {
  // The library receives a C string, so an embedded NUL would silently cut the filter short.
  if (filter.find('\0') != std::string_view::npos) return fail("фильтр содержит нулевой байт");
  const auto& f = api();
  const std::string text(filter);
  void* h = f.open(text.c_str(), static_cast<int>(layer), priority, flags);
  if (is_invalid_handle(h)) {
    std::uint32_t code = platform::last_error();
    // Only code 654 triggers the stop. When the stop succeeds, the open is tried exactly once more
    // and the code is read again, so the message tells the second failure; a failed stop keeps
    // 654.
    if (code == kErrorDriverFailedPriorUnload && g_driver_stop.load()().ok()) {
      h = f.open(text.c_str(), static_cast<int>(layer), priority, flags);
      code = platform::last_error();
    }
    if (is_invalid_handle(h)) return fail(open_error_text(code, filter));
  }
  // Owner's destructor closes the handle when the last copy of the returned DivertHandle is gone.
  auto owner = std::make_shared<DivertHandle::Owner>();
  owner->handle = h;
  return DivertHandle(std::move(owner));
}

RecvOutcome recv(const DivertHandle& handle, std::span<std::uint8_t> buffer, DivertAddress& addr) {
  const auto& f = api();
  std::uint32_t length = 0;
  const auto size = static_cast<std::uint32_t>(buffer.size());
  // An empty buffer is passed as null, which is how socket-layer events are read without packet
  // bytes.
  if (f.recv(handle.native(), buffer.empty() ? nullptr : buffer.data(), size, &length, &addr))
    return {RecvOutcome::Packet, length, {}};
  const std::uint32_t code = platform::last_error();
  // The packet did not fit and was cut to the buffer, so the whole buffer counts as its length.
  if (code == kErrorInsufficientBuffer) return {RecvOutcome::Packet, buffer.size(), {}};
  // Seen after shutdown on the handle: receiving has ended rather than failed.
  if (code == kErrorNoData) return {RecvOutcome::Closed, 0, {}};
  return {RecvOutcome::Error, 0, "WinDivertRecv: код " + std::to_string(code)};
}

Result<void> send(const DivertHandle& handle, std::span<const std::uint8_t> packet, const DivertAddress& addr) {
  const auto& f = api();
  std::uint32_t sent = 0;
  if (f.send(handle.native(), packet.data(), static_cast<std::uint32_t>(packet.size()), &sent, &addr)) return {};
  return fail("WinDivertSend: код " + std::to_string(platform::last_error()));
}

void shutdown(const DivertHandle& handle) { api().shutdown(handle.native(), kShutdownBoth); }

void calc_checksums(std::span<std::uint8_t> packet, DivertAddress& addr) {
  api().calc_checksums(packet.data(), static_cast<std::uint32_t>(packet.size()), &addr, 0);
}

void set_param(const DivertHandle& handle, Param param, std::uint64_t value) {
  api().set_param(handle.native(), static_cast<int>(param), value);
}

}  // namespace windivert
