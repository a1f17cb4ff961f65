#pragma once
// Which process owns a local TCP port, from a snapshot of the system's IPv4
// TCP table. The snapshot answers for 250 ms; a port missing from it forces a
// new one, so a connection opened a moment ago is still found.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/tcp_rows.h"

using TcpClock = std::chrono::steady_clock;

// One socket of the table. Addresses in network byte order, ports in host
// order, state numbered as MIB_TCP_STATE on every platform.
struct TcpRow {
  std::uint32_t state = 0;
  std::uint32_t local_addr = 0;
  std::uint16_t local_port = 0;
  std::uint32_t remote_addr = 0;
  std::uint16_t remote_port = 0;
  std::uint32_t pid = 0;

  bool operator==(const TcpRow&) const = default;
};

namespace tcptable {

inline constexpr std::uint32_t kStateListen = 2;
inline constexpr std::uint32_t kStateEstablished = 5;

// MIB_TCPTABLE_OWNER_PID bytes: a 32-bit row count, then rows of six 32-bit
// fields. Nothing when the buffer is shorter than 4 bytes or a row does not
// fit in it.
std::optional<std::vector<TcpRow>> parse_owner_pid_table(std::span<const std::uint8_t> table);

// /proc/net/tcp text (or tcp6 with `v6`; there only IPv4-mapped local
// addresses are kept), each socket's owner found by its inode in `owners`;
// sockets without a known owner are left out. Nothing for a malformed line.
std::optional<std::vector<TcpRow>> parse_proc_net_tcp(std::string_view text,
                                                      const std::unordered_map<std::uint64_t, std::uint32_t>& owners,
                                                      bool v6 = false);

// The rows of a raw snapshot, whichever form it has; nothing when it does not parse.
std::optional<std::vector<TcpRow>> rows_of(const platform::TcpRowsSnapshot& snapshot);

// The system's table now, or nothing.
std::optional<std::vector<TcpRow>> system_rows();

}  // namespace tcptable

class TcpOwnerTable {
 public:
  static constexpr std::chrono::milliseconds kFresh{250};

  using RowSource = std::function<std::optional<std::vector<TcpRow>>()>;

  // Defaults to the system's table and the monotonic clock; tests pass their own.
  explicit TcpOwnerTable(RowSource source = {}, std::function<TcpClock::time_point()> now = &TcpClock::now);
  TcpOwnerTable(const TcpOwnerTable&) = delete;
  TcpOwnerTable& operator=(const TcpOwnerTable&) = delete;

  // The process owning the local port. A failed snapshot answers nothing and
  // leaves the previous one in force. Callers that waited while a snapshot
  // was taken use that one, and a port missing from a fresh snapshot taken
  // for it is not looked for again until the snapshot ages: a storm of
  // packets from one port costs one snapshot, not one each.
  std::optional<std::uint32_t> owner_of_port(std::uint16_t port);

 private:
  RowSource source_;
  std::function<TcpClock::time_point()> now_;
  std::mutex mu_;
  static constexpr std::size_t kMissesKept = 4096;

  std::unordered_map<std::uint16_t, std::uint32_t> owners_;
  std::unordered_map<std::uint16_t, std::uint64_t> misses_;  // port -> the snapshot that missed it
  std::atomic<std::uint64_t> snapshots_{0};                  // taken so far
  TcpClock::time_point taken_;
};
