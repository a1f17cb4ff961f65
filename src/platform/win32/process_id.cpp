/*
 * Reports the calling process's identifier as the system gives it.
 */
#include "platform/process_id.h"

#include <windows.h>

namespace platform {

std::uint32_t current_process_id() { return GetCurrentProcessId(); }

}  // namespace platform
