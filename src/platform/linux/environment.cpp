/*
 * Reads and removes environment variables; unset gives nullopt, and set but empty gives an empty
 * string.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace platform {

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void clear_environment_value(const char* name) { ::unsetenv(name); }

}  // namespace platform
