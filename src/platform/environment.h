#pragma once
// The process environment, read as UTF-8 text.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The variable's value; nothing when it is not set or is not valid text
// (Windows: not valid UTF-16; Linux: not valid UTF-8).
std::optional<std::string> environment_variable(std::string_view name);

}  // namespace platform
