#include "platform/fs.h"

#include <windows.h>

#include <algorithm>
#include <system_error>

namespace platform {

namespace {

std::string last_error_text() {
  return std::system_category().message(static_cast<int>(GetLastError()));
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(last_error_text());
  std::string data;
  char buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      std::string why = last_error_text();
      CloseHandle(file);
      return fail(std::move(why));
    }
    if (got == 0) break;
    data.append(buffer, got);
  }
  CloseHandle(file);
  return data;
}

// The file keeps the access inherited from its folder: a narrower list could
// shut out the program's own runs without elevation, which read it too.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(last_error_text());
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) {
      std::string why = last_error_text();
      CloseHandle(file);
      return fail(std::move(why));
    }
    if (written == 0) {  // cannot happen on a disk file; never spin on it
      CloseHandle(file);
      return fail("запись не продвигается");
    }
    bytes.remove_prefix(written);
  }
  if (!CloseHandle(file)) return fail(last_error_text());
  return {};
}

}  // namespace platform
