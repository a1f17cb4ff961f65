#include "platform/user_files.h"

// Windows keeps autostart in the Task Scheduler (logon_task): no desktop user
// behind the elevation to find, no file to make for one.

namespace platform {

std::uint32_t effective_user() { return 0; }

std::optional<UserAccount> user_account(std::uint32_t) { return std::nullopt; }

Result<void> write_file_below(const FileBelow&, std::string_view, const std::optional<FileOwner>&) {
  return fail("не поддерживается в Windows");
}

bool regular_file_below(const FileBelow&, const std::optional<FileOwner>&) { return false; }

Result<void> remove_file_below(const FileBelow&, const std::optional<FileOwner>&) { return {}; }

}  // namespace platform
