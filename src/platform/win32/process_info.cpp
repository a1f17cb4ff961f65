#include "platform/process_info.h"

#include <windows.h>

#include <string>

namespace platform {

std::optional<std::string> process_image_path(std::uint32_t pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  wchar_t buffer[512];
  DWORD size = 512;  // characters, in and out
  const BOOL ok = QueryFullProcessImageNameW(process, 0, buffer, &size);
  CloseHandle(process);
  if (!ok || size == 0) return std::nullopt;

  // Unpaired surrogates make the conversion fail: such a path yields nothing.
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, buffer, static_cast<int>(size), nullptr, 0,
                                    nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, buffer, static_cast<int>(size), out.data(), n, nullptr,
                          nullptr) != n)
    return std::nullopt;
  return out;
}

}  // namespace platform
