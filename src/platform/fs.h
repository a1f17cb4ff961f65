#pragma once
// Whole-file reads and writes.

#include <filesystem>
#include <string>
#include <string_view>

#include "result.h"

namespace platform {

// The file's bytes, or the system's reason.
Result<std::string> read_file(const std::filesystem::path& path);

// Creates or truncates the file, writes all bytes and closes it, or returns
// the system's reason. The file is made readable and writable by its owner
// only where the platform allows (Linux: mode 0600; Windows: the folder's
// inherited access is kept).
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace platform
