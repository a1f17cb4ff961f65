/*
 * Sets Windows socket options: exclusive use of a bound port and per-socket keepalive timing,
 * while the marking and inheritance hooks do nothing on this platform.
 */
#include "platform/socket_tuning.h"

#include <winsock2.h>
#include <mstcpip.h>

namespace platform {

void mark_own_socket(NativeSocket) {}

void keep_from_children(NativeSocket) {}

// SO_EXCLUSIVEADDRUSE takes effect only when set before the socket is bound.
void claim_port_alone(NativeSocket socket) {
  const BOOL on = TRUE;
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
             sizeof on);
}

bool set_keepalive_times(NativeSocket socket, int idle_seconds, int interval_seconds) {
  // One call sets the switch and both times, in milliseconds.
  tcp_keepalive values{};
  values.onoff = 1;
  // Seconds become milliseconds: idle_seconds 30 gives keepalivetime 30000.
  values.keepalivetime = static_cast<ULONG>(idle_seconds) * 1000;
  values.keepaliveinterval = static_cast<ULONG>(interval_seconds) * 1000;
  DWORD returned = 0;
  return WSAIoctl(static_cast<SOCKET>(socket), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
                  &returned, nullptr, nullptr) == 0;
}

}  // namespace platform
