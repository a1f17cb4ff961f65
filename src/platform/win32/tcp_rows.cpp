#include "platform/tcp_rows.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

namespace platform {

std::optional<TcpRowsSnapshot> tcp_rows() {
  DWORD size = 0;
  GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
  if (size == 0) return std::nullopt;
  TcpRowsSnapshot snap;
  snap.format = TcpRowsSnapshot::Format::OwnerPidTable;
  snap.table.assign(size, 0);
  // The table may have grown since the size was asked for: then we fail and
  // the caller keeps what it had.
  if (GetExtendedTcpTable(snap.table.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0) != NO_ERROR)
    return std::nullopt;
  return snap;
}

std::optional<TcpRowsSnapshot> tcp_rows_of(std::uint32_t) { return tcp_rows(); }

}  // namespace platform
