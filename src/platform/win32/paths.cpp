/*
 * Locates the running executable and the per-user settings folder on Windows, the first by asking
 * the system for the module's file name, the second from the APPDATA environment value.
 */
#include "platform/paths.h"

#include "platform/environment.h"

#include <windows.h>

#include <string>
#include <system_error>

namespace platform {

Result<std::filesystem::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail(std::system_category().message(static_cast<int>(GetLastError())));
    // A count equal to the buffer size means the name was cut short, so only a smaller count is
    // complete.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);  // long paths: grow until it fits
  }
}

std::optional<std::filesystem::path> user_settings_folder() {
  auto appdata = environment_value("APPDATA");
  if (!appdata || appdata->empty()) return std::nullopt;
  return std::filesystem::path(std::u8string(appdata->begin(), appdata->end()));
}

}  // namespace platform
