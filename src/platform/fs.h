#pragma once
// Whole-file reads and writes.

#include <filesystem>
#include <string>
#include <string_view>

#include "result.h"

namespace platform {

// The file's bytes, or the system's reason.
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces the file with `bytes` in one step, or returns the system's reason
// and leaves the old file as it was: the bytes go to a new file in the same
// folder, reach the disk, and that file takes the old one's place. The file
// is readable and writable by its owner only (Linux: mode 0600, the old
// file's owner kept; Windows: an access list naming the current user alone).
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace platform
