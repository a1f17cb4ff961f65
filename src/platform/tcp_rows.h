#pragma once
// A raw copy of the system's IPv4 TCP table with the owning process of each
// socket. Nothing here is parsed: tcptable reads the bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct TcpRowsSnapshot {
  enum class Format {
    OwnerPidTable,  // Windows: `table` holds MIB_TCPTABLE_OWNER_PID as the system filled it
    ProcNetTcp,     // Linux: `tcp`/`tcp6` hold /proc/net/tcp{,6}, `socket_owners` the inode owners
  };
  Format format = Format::OwnerPidTable;
  std::vector<std::uint8_t> table;
  std::string tcp;
  std::string tcp6;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> socket_owners;  // socket inode, process id
};

// Windows: GetExtendedTcpTable (IPv4, TCP_TABLE_OWNER_PID_ALL, unsorted), once
// for the size and once for the rows, asked again (four copies at most) when
// the table grew in between. Linux: /proc/net/tcp and tcp6, and the socket
// inodes found under /proc/<pid>/fd. Nothing when the system refuses, or
// reports a size of 0.
std::optional<TcpRowsSnapshot> tcp_rows();

// The same, where only the sockets of process `pid` need their owner: Linux
// walks /proc/<pid>/fd alone (every other socket is left without one);
// Windows' table names every owner anyway.
std::optional<TcpRowsSnapshot> tcp_rows_of(std::uint32_t pid);

// Windows: GetExtendedUdpTable (IPv4, UDP_TABLE_OWNER_PID, unsorted) as the
// system filled it (MIB_UDPTABLE_OWNER_PID), asked again as tcp_rows does.
// Linux: nothing.
std::optional<std::vector<std::uint8_t>> udp_owner_table();

}  // namespace platform
