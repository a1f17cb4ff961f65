#include "platform/elevation.h"

#include <windows.h>
#include <shellapi.h>

#include <string>

#include "platform/win32/wide.h"
#include "winargs.h"

namespace platform {

bool is_elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

Result<int> relaunch_elevated(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  // Quoted so that the elevated copy reads back exactly these arguments,
  // also those with spaces or quotes (a profile path, say).
  const std::wstring params = wide::from_utf8(winargs::command_line(args));
  const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(
      nullptr, L"runas", exe.wstring().c_str(), params.empty() ? nullptr : params.c_str(), nullptr,
      SW_SHOWNORMAL));
  if (result <= 32) return fail("запрос прав администратора отклонён");
  return 0;
}

}  // namespace platform
