#include "platform/environment.h"

#include <windows.h>

#include <cstdlib>

#include <string_view>

namespace platform {

std::optional<std::string> environment_value(const char* name) {
  const std::wstring wide_name(name, name + std::string_view(name).size());  // ASCII names only
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, but empty
    }
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.resize(n);  // n counts the terminating zero when the buffer was short
  }
  // An unpaired surrogate is no text: refuse it rather than guess.
  const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(value.size()),
                                        nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(value.size()), out.data(), bytes,
                      nullptr, nullptr);
  return out;
}

void clear_environment_value(const char* name) {
  const std::wstring wide_name(name, name + std::string_view(name).size());  // ASCII names only
  // The C library keeps a copy of its own; an empty value removes it there.
  _wputenv_s(wide_name.c_str(), L"");
  SetEnvironmentVariableW(wide_name.c_str(), nullptr);
}

}  // namespace platform
