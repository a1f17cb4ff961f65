#pragma once
// Which process owns a TCP connection. On the packet path (owner_of): the
// connect events' notes first, keyed by the connection's addresses and
// ports, then the platform's socket lookup, which never touches the file
// system there (Linux), else the port's row in a snapshot of the system's
// IPv4 TCP table (Windows). The snapshot answers for 250 ms; a port missing
// from it forces a new one, so a connection opened a moment ago is still found.

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/socket_owner.h"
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

// MIB_UDPTABLE_OWNER_PID bytes: a 32-bit row count, then rows of three 32-bit
// fields (local address, port, process); state and remote end stay 0.
// Nothing as for the TCP table.
std::optional<std::vector<TcpRow>> parse_udp_owner_pid_table(std::span<const std::uint8_t> table);

// The system's IPv4 UDP table now (Windows), or nothing (Linux: the UDP
// owners come from the stand-in's kernel program alone).
std::optional<std::vector<TcpRow>> system_udp_rows();

}  // namespace tcptable

// One connection's addresses (network order) and ports (host order).
struct ConnectionKey {
  std::uint32_t local_addr = 0;
  std::uint16_t local_port = 0;
  std::uint32_t remote_addr = 0;
  std::uint16_t remote_port = 0;
  bool operator==(const ConnectionKey&) const = default;
};

struct ConnectionKeyHash {
  std::size_t operator()(const ConnectionKey& k) const noexcept;
};

// The same table serves UDP (SharedState::udp_owners) with the UDP rows, the
// platform's UDP socket lookup, and keys whose local address is 0: a UDP
// socket's events and sends name no local address of their own.
class TcpOwnerTable {
 public:
  static constexpr std::chrono::milliseconds kFresh{250};
  static constexpr std::chrono::milliseconds kMissHeld{200};
  static constexpr std::size_t kConnectsKept = 16384;

  using RowSource = std::function<std::optional<std::vector<TcpRow>>()>;
  using SocketLookup = std::function<platform::SocketOwner(const platform::SocketAddresses&)>;

  // Defaults to the system's table, the platform's socket lookup and the
  // monotonic clock; tests pass their own.
  explicit TcpOwnerTable(RowSource source = {}, std::function<TcpClock::time_point()> now = &TcpClock::now,
                         SocketLookup socket_lookup = {});
  TcpOwnerTable(const TcpOwnerTable&) = delete;
  TcpOwnerTable& operator=(const TcpOwnerTable&) = delete;

  // The process owning the local port. A failed snapshot answers nothing and
  // leaves the previous one in force. Callers that waited while a snapshot
  // was taken use that one, and a port missing from a fresh snapshot taken
  // for it is not looked for again until the snapshot ages: a storm of
  // packets from one port costs one snapshot, not one each.
  std::optional<std::uint32_t> owner_of_port(std::uint16_t port);

  // Remembers the process a connect event named for a connection; the last
  // 16384 are kept.
  void note_connect(const ConnectionKey& connection, std::uint32_t pid);

  // The process of one connection, for the packet path: a connect event's
  // note first; then the platform's socket lookup where it has one (it
  // touches no file system and no lock held across I/O; its misses are
  // held for 200 ms); else the port's row in the TCP table.
  std::optional<std::uint32_t> owner_of(const ConnectionKey& connection);

 private:
  RowSource source_;
  std::function<TcpClock::time_point()> now_;
  std::mutex mu_;
  static constexpr std::size_t kMissesKept = 4096;

  std::unordered_map<std::uint16_t, std::uint32_t> owners_;
  std::unordered_map<std::uint16_t, std::uint64_t> misses_;  // port -> the snapshot that missed it
  std::atomic<std::uint64_t> snapshots_{0};                  // taken so far
  TcpClock::time_point taken_;

  SocketLookup socket_lookup_;
  std::mutex connects_mu_;  // only for the maps below, never across a lookup
  std::unordered_map<ConnectionKey, std::uint32_t, ConnectionKeyHash> connects_;
  std::deque<ConnectionKey> connect_order_;  // oldest first, for the bound
  std::unordered_map<ConnectionKey, TcpClock::time_point, ConnectionKeyHash> socket_misses_;
};
