#pragma once
// TCP keep-alive timing and other socket settings each system makes its own way.

#include <cstdint>

namespace platform {

// A native socket handle (a file descriptor, or a Windows SOCKET).
using NativeSocket = std::intptr_t;

// Turns keep-alive on with `idle_seconds` before the first probe and
// `interval_seconds` between probes. False when the system refused.
bool set_keepalive_times(NativeSocket socket, int idle_seconds, int interval_seconds);

// The mark of the program's own outgoing connections on Linux: the packet
// stand-in's queue rules let marked packets pass without queueing them, so
// that the relay's legs never wait behind the programs it serves.
inline constexpr std::uint32_t kOwnSocketMark = 0x0051a71e;

// A listening socket whose port no other socket may bind while it is open,
// so that no second program can take its connections over (Windows:
// SO_EXCLUSIVEADDRUSE, set before bind; Linux: nothing to do, a bound port is
// never shared without the owner's consent). Failure is ignored.
void claim_port_alone(NativeSocket socket);

// Marks an open socket as the program's own (Linux, with the rights to do
// so; elsewhere nothing). Failure is ignored: the socket then takes the
// ordinary road through the queue.
void mark_own_socket(NativeSocket socket);

// Keeps an open socket from the programs this one starts (Linux:
// close-on-exec, which Asio does not set; Windows: nothing, since every start
// there names the handles the child gets).
void keep_from_children(NativeSocket socket);

}  // namespace platform
