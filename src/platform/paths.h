#pragma once
// Where the running program lives.

#include <filesystem>

#include "result.h"

namespace platform {

// Full path of the running executable, or the system's reason.
Result<std::filesystem::path> executable_path();

}  // namespace platform
