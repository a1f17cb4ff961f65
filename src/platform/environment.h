#pragma once
// The process environment as UTF-8 text.

#include <optional>
#include <string>

namespace platform {

// The value of the variable `name` (ASCII), or nothing when it is not set.
// Windows: read with the wide API and converted to UTF-8, nothing when the
// value is not valid UTF-16 (so a Cyrillic path arrives intact). Linux: the
// bytes as they are; whoever needs text checks them.
std::optional<std::string> environment_value(const char* name);

// Removes the variable `name` (ASCII) from this process's environment, for
// the system's calls and the C library's alike.
void clear_environment_value(const char* name);

}  // namespace platform
