#pragma once
// TCP keep-alive timing, which each system sets its own way.

#include <cstdint>

namespace platform {

// A native socket handle (a file descriptor, or a Windows SOCKET).
using NativeSocket = std::intptr_t;

// Turns keep-alive on with `idle_seconds` before the first probe and
// `interval_seconds` between probes. False when the system refused.
bool set_keepalive_times(NativeSocket socket, int idle_seconds, int interval_seconds);

}  // namespace platform
