#include "platform/elevation.h"

#include <windows.h>
#include <shellapi.h>

#include <string>

#include "platform/win32/runas.h"
#include "platform/win32/wide.h"
#include "winargs.h"

namespace platform {

namespace {

constexpr const char* kRefused = "запрос прав администратора отклонён";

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

Result<HANDLE> start_runas(const std::filesystem::path& exe, const std::vector<std::string>& args,
                           bool keep_process) {
  // Quoted so that the elevated copy reads back exactly these arguments,
  // also those with spaces or quotes (a profile path, say).
  const std::wstring params = wide::from_utf8(winargs::command_line(args));
  const std::wstring file = exe.wstring();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC: the call may come from a thread that ends right after it.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | (keep_process ? SEE_MASK_NOCLOSEPROCESS : 0);
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = params.empty() ? nullptr : params.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return fail(kRefused);
  return keep_process ? info.hProcess : HANDLE{nullptr};
}

Result<int> relaunch_elevated(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  auto started = start_runas(exe, args, false);
  if (!started) return fail(started.error());
  return 0;
}

Result<int> run_elevated(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  auto started = start_runas(exe, args, true);
  if (!started) return fail(started.error());
  const HANDLE process = *started;
  // The prompt was answered; without a handle there is nothing to wait for.
  if (process == nullptr) return 0;
  WaitForSingleObject(process, INFINITE);
  DWORD code = 1;
  if (!GetExitCodeProcess(process, &code)) code = 1;
  CloseHandle(process);
  return static_cast<int>(code);
}

}  // namespace platform
