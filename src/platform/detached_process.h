#pragma once
// A program started to go on by itself (the update installer): no handle of
// it is kept and it outlives this program.

#include <filesystem>
#include <string>
#include <vector>

#include "result.h"

namespace platform {

// Starts `exe` with `args`, or returns the system's reason.
Result<void> start_detached(const std::filesystem::path& exe, const std::vector<std::string>& args);

}  // namespace platform
