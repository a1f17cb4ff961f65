#pragma once
// Where the running program lives.

#include <filesystem>
#include <optional>

#include "result.h"

namespace platform {

// Full path of the running executable, or the system's reason.
Result<std::filesystem::path> executable_path();

// The folder where programs keep the user's settings, from the environment:
// Windows APPDATA; Linux XDG_CONFIG_HOME, else HOME joined with ".config".
// Nothing when the variable is missing, empty or (Windows) not valid text.
std::optional<std::filesystem::path> user_settings_folder();

}  // namespace platform
