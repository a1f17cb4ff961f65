#include "platform/tcp_rows.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

namespace platform {

namespace {

constexpr int kMostCalls = 4;
// Room for rows that appear between asking the size and copying the table.
constexpr DWORD kGrowthRows = 64;

}  // namespace

std::optional<TcpRowsSnapshot> tcp_rows() {
  DWORD size = 0;
  GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
  if (size == 0) return std::nullopt;
  TcpRowsSnapshot snap;
  snap.format = TcpRowsSnapshot::Format::OwnerPidTable;
  // The table may grow between the two calls: the system then names the size
  // it needs now, and the copy is asked for again.
  for (int call = 0; call < kMostCalls; ++call) {
    size += kGrowthRows * sizeof(MIB_TCPROW_OWNER_PID);
    snap.table.assign(size, 0);
    const DWORD status =
        GetExtendedTcpTable(snap.table.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    if (status == NO_ERROR) return snap;  // the row count inside says how much is filled
    if (status != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<TcpRowsSnapshot> tcp_rows_of(std::uint32_t) { return tcp_rows(); }

std::optional<std::vector<std::uint8_t>> udp_owner_table() {
  DWORD size = 0;
  GetExtendedUdpTable(nullptr, &size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0);
  if (size == 0) return std::nullopt;
  std::vector<std::uint8_t> table;
  for (int call = 0; call < kMostCalls; ++call) {
    size += kGrowthRows * sizeof(MIB_UDPROW_OWNER_PID);
    table.assign(size, 0);
    const DWORD status = GetExtendedUdpTable(table.data(), &size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0);
    if (status == NO_ERROR) return table;
    if (status != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace platform
