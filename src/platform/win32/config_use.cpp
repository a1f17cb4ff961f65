#include "platform/config_use.h"

#include <windows.h>

#include <cstdint>
#include <string>

namespace platform {

namespace {

// One name per folder, for the current session: the folder's full path in
// lower case, hashed (FNV-1a), since a name cannot hold backslashes.
std::wstring mutex_name(const std::filesystem::path& config_file) {
  std::error_code ec;
  const auto folder = config_file.has_parent_path() ? config_file.parent_path() : std::filesystem::path(L".");
  std::wstring path = std::filesystem::absolute(folder, ec).wstring();
  if (ec) path = folder.wstring();
  if (!path.empty()) CharLowerBuffW(path.data(), static_cast<DWORD>(path.size()));
  std::uint64_t hash = 14695981039346656037ull;
  for (const wchar_t c : path) {
    hash ^= static_cast<std::uint16_t>(c);
    hash *= 1099511628211ull;
  }
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring name = L"Local\\Quillmesh-config-";
  for (int shift = 60; shift >= 0; shift -= 4) name.push_back(kDigits[(hash >> shift) & 0xF]);
  return name;
}

}  // namespace

ConfigUse mark_config_in_use(const std::filesystem::path& config_file, std::chrono::milliseconds limit) {
  const HANDLE mutex = CreateMutexW(nullptr, FALSE, mutex_name(config_file).c_str());
  if (!mutex) return {};
  // An import that holds it finishes first; the mutex is not kept owned, only
  // open: its being there is the mark.
  const DWORD waited = WaitForSingleObject(mutex, static_cast<DWORD>(limit.count()));
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) ReleaseMutex(mutex);
  return {std::shared_ptr<void>(mutex, [](void* h) { CloseHandle(h); })};
}

std::optional<ConfigUse> take_config_alone(const std::filesystem::path& config_file) {
  const HANDLE mutex = CreateMutexW(nullptr, TRUE, mutex_name(config_file).c_str());
  const DWORD error = GetLastError();
  // An elevated copy's mutex is out of an unelevated import's reach, and
  // that too says it is there.
  if (!mutex) return error == ERROR_ACCESS_DENIED ? std::nullopt : std::optional<ConfigUse>(ConfigUse{});
  if (error == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return std::nullopt;
  }
  return ConfigUse{std::shared_ptr<void>(mutex, [](void* h) {
    ReleaseMutex(h);
    CloseHandle(h);
  })};
}

}  // namespace platform
