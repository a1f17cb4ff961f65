#pragma once
// Administrator rights: the check and the relaunch with them.

#include <filesystem>
#include <string>
#include <vector>

#include "result.h"

namespace platform {

// True when the process runs with administrator rights (Linux: as root).
bool is_elevated();

// Starts an elevated copy of `exe` with the same arguments; "запрос прав
// администратора отклонён" when that is refused. Otherwise the exit code this
// run ends with: Windows 0 once the copy is on its way; Linux, which waits for
// the copy, the code it (or sudo refusing) ended with.
Result<int> relaunch_elevated(const std::filesystem::path& exe, const std::vector<std::string>& args);

// Runs an elevated copy of `exe` with `args` and waits until it has ended:
// its exit code, or "запрос прав администратора отклонён" when refused.
Result<int> run_elevated(const std::filesystem::path& exe, const std::vector<std::string>& args);

}  // namespace platform
