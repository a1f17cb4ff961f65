/*
 * Applies per-socket settings on Linux: a routing mark, close-on-exec, and TCP keepalive timing.
 * Exclusive port claiming is an empty call here.
 */
#include "platform/socket_tuning.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace platform {

void claim_port_alone(NativeSocket) {}

void mark_own_socket(NativeSocket socket) {
  // SO_MARK needs CAP_NET_ADMIN; a refusal is ignored.
  const unsigned mark = kOwnSocketMark;
  (void)setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
}

void keep_from_children(NativeSocket socket) {
  const int fd = static_cast<int>(socket);
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Each option is tried even after an earlier one fails. The result is true only when all three
// took.
bool set_keepalive_times(NativeSocket socket, int idle_seconds, int interval_seconds) {
  const int fd = static_cast<int>(socket);
  const int on = 1;
  bool ok = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
  ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof idle_seconds) == 0 && ok;
  ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_seconds, sizeof interval_seconds) == 0 && ok;
  return ok;
}

}  // namespace platform
