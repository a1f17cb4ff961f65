/*
 * Starts a program through ShellExecuteExW with the "open" verb and its arguments joined into one
 * command line, returning without waiting for it.
 */
#include "platform/detached_process.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/win32/wide.h"
#include "winargs.h"

namespace platform {

Result<void> start_detached(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  const std::wstring parameters = win32::wide_from_utf8(winargs::command_line(args));
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Asks for elevation itself when the installer's manifest wants it.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = exe.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return fail(win32::system_error_text(GetLastError()));
  return {};
}

}  // namespace platform
