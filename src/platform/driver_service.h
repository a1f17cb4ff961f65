#pragma once
// The kernel driver's service, for the one thing the program does to it:
// stopping a driver of another version that a program before us left loaded.

#include <string_view>

#include "result.h"

namespace platform {

// Windows: asks the service `name` to stop and waits up to 5 seconds until it
// has (a service already stopped counts as stopped); the system's reason
// when it cannot. Linux: there is no such service, always a failure.
Result<void> stop_driver_service(std::string_view name);

}  // namespace platform
