#pragma once
// Starting a program through the elevation prompt, for the Windows sources
// only (ShellExecuteExW with the verb "runas").

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "result.h"

namespace platform {

// Starts `exe` with `args` (quoted so that its command-line splitting gives
// them back) after the prompt. With `keep_process` the process handle comes
// back for the caller to wait on and close; else null. A refusal at the
// prompt or any other failure: "запрос прав администратора отклонён".
Result<HANDLE> start_runas(const std::filesystem::path& exe, const std::vector<std::string>& args, bool keep_process);

}  // namespace platform
