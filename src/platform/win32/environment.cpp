#include "platform/environment.h"

#include <windows.h>

#include <string>

#include "platform/win32/wide.h"

namespace platform {

std::optional<std::string> environment_variable(std::string_view name) {
  const std::wstring wide_name = win32::wide_from_utf8(name);
  std::wstring value(256, L'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return win32::utf8_from_wide(value);
    }
    value.resize(n);  // n is then the size needed, terminator included
  }
  return std::nullopt;
}

}  // namespace platform
