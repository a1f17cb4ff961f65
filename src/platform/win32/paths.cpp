#include "platform/paths.h"

#include <windows.h>

#include <string>
#include <system_error>

namespace platform {

Result<std::filesystem::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail(std::system_category().message(static_cast<int>(GetLastError())));
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);  // long paths: grow until it fits
  }
}

}  // namespace platform
