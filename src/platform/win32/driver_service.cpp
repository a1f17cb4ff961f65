/*
 * Stops a service by name through the service control manager, then polls its state until it
 * reports stopped or five seconds pass.
 */
#include "platform/driver_service.h"

#include <windows.h>

#include <chrono>
#include <thread>

#include "platform/win32/wide.h"

namespace platform {

namespace {

constexpr auto kStopLimit = std::chrono::seconds(5);
constexpr auto kStopPoll = std::chrono::milliseconds(100);

struct ServiceHandle {
  SC_HANDLE h = nullptr;
  ~ServiceHandle() {
    if (h != nullptr) CloseServiceHandle(h);
  }
};

}  // namespace

Result<void> stop_driver_service(std::string_view name) {
  ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (manager.h == nullptr) return fail(wide::system_error_text(GetLastError()));
  const std::wstring wide_name = wide::from_utf8(name);
  // Asks only for the rights to stop the service and to read its state.
  ServiceHandle service{OpenServiceW(manager.h, wide_name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS)};
  if (service.h == nullptr) return fail(wide::system_error_text(GetLastError()));
  SERVICE_STATUS status{};
  if (!ControlService(service.h, SERVICE_CONTROL_STOP, &status)) {
    const DWORD error = GetLastError();
    // A service that is already not running counts as stopped.
    if (error != ERROR_SERVICE_NOT_ACTIVE) return fail(wide::system_error_text(error));
    return {};
  }
  // A driver unloads once its last handle is closed; until then it is
  // STOP_PENDING.
  for (auto waited = std::chrono::milliseconds(0); waited < kStopLimit; waited += kStopPoll) {
    if (!QueryServiceStatus(service.h, &status)) return fail(wide::system_error_text(GetLastError()));
    if (status.dwCurrentState == SERVICE_STOPPED) return {};
    std::this_thread::sleep_for(kStopPoll);
  }
  return fail("служба драйвера не остановилась за 5 с");
}

}  // namespace platform
