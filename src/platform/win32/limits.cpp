#include "platform/limits.h"

namespace platform {

// Sockets are not counted against a descriptor limit on Windows.
void raise_open_file_limit() {}

}  // namespace platform
