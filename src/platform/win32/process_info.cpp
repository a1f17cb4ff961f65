#include "platform/process_info.h"

#include <windows.h>

#include <string>

#include "platform/win32/wide.h"

namespace platform {

namespace {

constexpr DWORD kFirstChars = 512;
constexpr DWORD kMostChars = 32768;  // the longest path Windows has

}  // namespace

std::optional<std::string> process_image_path(std::uint32_t pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  std::wstring buffer;
  DWORD size = 0;
  bool ok = false;
  // A path longer than the buffer fails with ERROR_INSUFFICIENT_BUFFER and
  // names no size: the buffer grows until it fits.
  for (DWORD room = kFirstChars; room <= kMostChars && !ok; room *= 2) {
    buffer.assign(room, L'\0');
    size = room;  // characters, in and out
    ok = QueryFullProcessImageNameW(process, 0, buffer.data(), &size) != FALSE;
    if (!ok && GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
  }
  CloseHandle(process);
  if (!ok || size == 0) return std::nullopt;
  // Unpaired surrogates make the conversion fail: such a path yields nothing.
  return wide::to_utf8(std::wstring_view(buffer.data(), size));
}

}  // namespace platform
