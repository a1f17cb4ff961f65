#include "platform/elevation.h"

#include <windows.h>
#include <shellapi.h>

#include <string>

namespace platform {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

}  // namespace

bool is_elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

Result<void> relaunch_elevated(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  // The arguments are joined as they are, without quoting.
  std::string joined;
  for (const auto& a : args) {
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  const std::wstring params = widen(joined);
  const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(
      nullptr, L"runas", exe.wstring().c_str(), params.empty() ? nullptr : params.c_str(), nullptr,
      SW_SHOWNORMAL));
  if (result <= 32) return fail("запрос прав администратора отклонён");
  return {};
}

}  // namespace platform
