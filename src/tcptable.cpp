/*
 * Turns the platform's raw TCP and UDP tables into TcpRow lists and answers which process owns a
 * connection. Windows owner-PID tables are read as fixed 24- or 12-byte rows. Linux /proc/net/tcp
 * and tcp6 text is parsed line by line, each socket's inode is matched against a map of inode to
 * process, and its state is renumbered as MIB_TCP_STATE. TcpOwnerTable looks a connection up in
 * three steps: notes from connect events under connects_mu_, then the platform's socket lookup
 * with its misses held briefly, then a per-port map built from a whole snapshot under mu_. A
 * snapshot counter lets callers who queued behind one snapshot share it.
 */
#include "tcptable.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "text.h"
#include "byte_reader.h"

namespace {

// Six 32-bit fields per TCP row: state, local address, local port, remote address, remote port and
// process.
constexpr std::size_t kRowSize = 24;
// Three 32-bit fields per UDP row: local address, local port and process.
constexpr std::size_t kUdpRowSize = 12;
// The constructor dates the first, empty snapshot this far back, which is past kFresh, so the
// first owner_of_port call takes a real snapshot.
constexpr std::chrono::milliseconds kStartAge{500};

// Linux socket states (include/net/tcp_states.h) as MIB_TCP_STATE numbers.
std::optional<std::uint32_t> mib_state(std::uint32_t linux_state) {
  static constexpr std::array<std::uint32_t, 12> kMap{0,  // unused
                                                      5,  // ESTABLISHED
                                                      3,  // SYN_SENT
                                                      4,  // SYN_RECV
                                                      6,  // FIN_WAIT1
                                                      7,  // FIN_WAIT2
                                                      11, // TIME_WAIT
                                                      1,  // CLOSE
                                                      8,  // CLOSE_WAIT
                                                      10, // LAST_ACK
                                                      2,  // LISTEN
                                                      9}; // CLOSING
  // Index 0 and anything from 12 up have no mapping, and parse_proc_net_tcp then rejects the whole
  // text. For example, Linux 10 (LISTEN) gives 2, which is kStateListen.
  if (linux_state == 0 || linux_state >= kMap.size()) return std::nullopt;
  return kMap[linux_state];
}

// A 32-bit network-order field copied as it lies.
std::optional<std::uint32_t> raw32(ByteReader& r) {
  const auto b = r.bytes(4);
  if (!b) return std::nullopt;
  std::uint32_t v;
  // memcpy keeps the buffer's byte order, so the value is the address in network order, as TcpRow
  // expects.
  std::memcpy(&v, b->data(), 4);
  return v;
}

// A DWORD whose low 16 bits hold a port in network order: the first two bytes.
std::optional<std::uint16_t> port32(ByteReader& r) {
  const auto b = r.bytes(4);
  if (!b) return std::nullopt;
  // Example: the bytes 1F 90 xx xx give port 0x1F90, which is 8080 in host order; the upper two
  // bytes are skipped.
  return static_cast<std::uint16_t>(((*b)[0] << 8) | (*b)[1]);
}

template <class T>
bool parse_number(std::string_view s, T& out, int base) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  // Both a clean result and full consumption are required, so "1F90x" or an overflowing field
  // fails instead of yielding a prefix.
  return ec == std::errc{} && end == s.data() + s.size();
}

// The kernel prints each 32-bit word of an address as the host reads it from
// memory, so the parsed value is already the in-memory (network-order) value.
struct Endpoint {
  std::uint32_t addr = 0;
  std::uint16_t port = 0;
  bool ipv4 = true;  // false for a tcp6 address that is not IPv4-mapped
};

std::optional<Endpoint> parse_endpoint(std::string_view s, bool v6) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto addr = s.substr(0, colon);
  Endpoint e;
  if (!parse_number(s.substr(colon + 1), e.port, 16)) return std::nullopt;
  if (!v6) {
    if (addr.size() != 8 || !parse_number(addr, e.addr, 16)) return std::nullopt;
    return e;
  }
  // The 32 digits form four words, each parsed on its own like an IPv4 address, so w[3] is the
  // embedded IPv4 address in network order.
  if (addr.size() != 32) return std::nullopt;
  std::array<std::uint32_t, 4> w{};
  for (std::size_t i = 0; i < 4; ++i)
    if (!parse_number(addr.substr(i * 8, 8), w[i], 16)) return std::nullopt;
  // ::ffff:a.b.c.d; the third word reads FFFF0000 on little-endian hosts.
  e.ipv4 = w[0] == 0 && w[1] == 0 && (w[2] == 0xFFFF0000u || w[2] == 0x0000FFFFu);
  // An IPv6 end that is not mapped keeps addr 0. parse_proc_net_tcp drops the row only when the
  // local end is like that; a remote end like that stays 0 in the row.
  e.addr = e.ipv4 ? w[3] : 0;
  return e;
}

}  // namespace

namespace tcptable {

std::optional<std::vector<TcpRow>> parse_owner_pid_table(std::span<const std::uint8_t> table) {
  ByteReader r(table);
  const auto count = r.u32le();
  if (!count) return std::nullopt;
  std::vector<TcpRow> rows;
  // The reservation is capped by what the buffer can hold, so a bogus large count does not
  // allocate before the size check below catches it.
  rows.reserve(std::min<std::size_t>(*count, r.remaining() / kRowSize));
  for (std::uint32_t i = 0; i < *count; ++i) {
    // This check makes the dereferences below valid, because the six four-byte reads fit within
    // the row's kRowSize bytes.
    if (r.remaining() < kRowSize) return std::nullopt;
    TcpRow row;
    row.state = *r.u32le();
    row.local_addr = *raw32(r);
    row.local_port = *port32(r);
    row.remote_addr = *raw32(r);
    row.remote_port = *port32(r);
    row.pid = *r.u32le();
    rows.push_back(row);
  }
  return rows;
}

std::optional<std::vector<TcpRow>> parse_proc_net_tcp(std::string_view text,
                                                      const std::unordered_map<std::uint64_t, std::uint32_t>& owners,
                                                      bool v6) {
  std::vector<TcpRow> rows;
  // The first line must be the column header. Text with no lines at all stays in the header state
  // and gives nothing.
  bool header = true;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const auto line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    const auto f = text::fields(line);
    if (header) {
      // "  sl  local_address rem_address   st tx_queue ..."
      if (f.size() < 3 || f[1] != "local_address") return std::nullopt;
      header = false;
      continue;
    }
    if (f.empty()) continue;
    // The fields used are 1 (local), 2 (remote), 3 (state in hex) and 9 (inode in decimal); field
    // 0 is the slot number, which ends with ':'.
    if (f.size() < 10 || !f[0].ends_with(':')) return std::nullopt;
    const auto local = parse_endpoint(f[1], v6);
    const auto remote = parse_endpoint(f[2], v6);
    std::uint32_t st = 0;
    std::uint64_t inode = 0;
    if (!local || !remote || !parse_number(f[3], st, 16) || !parse_number(f[9], inode, 10)) return std::nullopt;
    const auto state = mib_state(st);
    if (!state) return std::nullopt;
    // Every field is validated before this point, so a malformed IPv6 line still fails the whole
    // text even though its row would have been dropped.
    if (!local->ipv4) continue;
    const auto owner = owners.find(inode);
    // Sockets with inode 0, or whose inode no listed process holds, are left out instead of
    // failing the parse.
    if (inode == 0 || owner == owners.end()) continue;
    rows.push_back({*state, local->addr, local->port, remote->addr, remote->port, owner->second});
  }
  if (header) return std::nullopt;
  return rows;
}

std::optional<std::vector<TcpRow>> rows_of(const platform::TcpRowsSnapshot& snapshot) {
  using Format = platform::TcpRowsSnapshot::Format;
  // Owner-PID bytes need no owner map; any other format is the Linux text form with its inode and
  // process pairs.
  if (snapshot.format == Format::OwnerPidTable) return parse_owner_pid_table(snapshot.table);

  // When socket_owners lists an inode twice, the range constructor keeps the first pair.
  const std::unordered_map<std::uint64_t, std::uint32_t> owners(snapshot.socket_owners.begin(),
                                                                snapshot.socket_owners.end());
  auto rows = parse_proc_net_tcp(snapshot.tcp, owners, false);
  if (!rows) return std::nullopt;
  if (!snapshot.tcp6.empty()) {
    // Dual-stack sockets talking IPv4 are listed only here.
    auto mapped = parse_proc_net_tcp(snapshot.tcp6, owners, true);
    if (!mapped) return std::nullopt;
    // The tcp6 rows come after the tcp rows, so in owner_of_port's map, where a later row wins, a
    // tcp6 row overrides a tcp row for the same port.
    rows->insert(rows->end(), mapped->begin(), mapped->end());
  }
  return rows;
}

std::optional<std::vector<TcpRow>> parse_udp_owner_pid_table(std::span<const std::uint8_t> table) {
  ByteReader r(table);
  const auto count = r.u32le();
  if (!count) return std::nullopt;
  std::vector<TcpRow> rows;
  rows.reserve(std::min<std::size_t>(*count, r.remaining() / kUdpRowSize));
  for (std::uint32_t i = 0; i < *count; ++i) {
    if (r.remaining() < kUdpRowSize) return std::nullopt;
    TcpRow row;
    row.local_addr = *raw32(r);
    row.local_port = *port32(r);
    // The state, remote address and remote port keep their zero defaults.
    row.pid = *r.u32le();
    rows.push_back(row);
  }
  return rows;
}

std::optional<std::vector<TcpRow>> system_udp_rows() {
  const auto table = platform::udp_owner_table();
  if (!table) return std::nullopt;
  return parse_udp_owner_pid_table(*table);
}

std::optional<std::vector<TcpRow>> system_rows() {
  auto snapshot = platform::tcp_rows();
  if (!snapshot) return std::nullopt;
  return rows_of(*snapshot);
}

}  // namespace tcptable

std::size_t ConnectionKeyHash::operator()(const ConnectionKey& k) const noexcept {
  // The addresses are packed into one 64-bit word and the ports into another. The first is
  // multiplied by an odd constant to spread its bits before the ports are mixed in by XOR.
  const std::uint64_t a = (std::uint64_t{k.local_addr} << 32) | k.remote_addr;
  const std::uint64_t b = (std::uint64_t{k.local_port} << 16) | k.remote_port;
  return std::hash<std::uint64_t>{}(a * 0x9E3779B97F4A7C15ull ^ b);
}

// An empty source or lookup falls back to tcptable::system_rows or platform::socket_owner. taken_
// is computed through now_, which must stay declared before it, or the clock would be read before
// it is set.
TcpOwnerTable::TcpOwnerTable(RowSource source, std::function<TcpClock::time_point()> now, SocketLookup socket_lookup)
    : source_(source ? std::move(source) : RowSource(&tcptable::system_rows)),
      now_(std::move(now)),
      taken_(now_() - kStartAge),
      socket_lookup_(socket_lookup ? std::move(socket_lookup) : SocketLookup(&platform::socket_owner)) {}

void TcpOwnerTable::note_connect(const ConnectionKey& connection, std::uint32_t pid) {
  std::lock_guard lock(connects_mu_);
  // insert_or_assign reports true only for a new key, so each connection enters connect_order_
  // once. A repeated note updates the process but keeps its first place in the eviction order.
  if (connects_.insert_or_assign(connection, pid).second) connect_order_.push_back(connection);
  while (connect_order_.size() > kConnectsKept) {
    connects_.erase(connect_order_.front());
    connect_order_.pop_front();
  }
  // A lookup miss recorded earlier no longer applies once a connect event has named the owner.
  socket_misses_.erase(connection);
}

std::optional<std::uint32_t> TcpOwnerTable::owner_of(const ConnectionKey& connection) {
  const auto now = now_();
  {
    std::lock_guard lock(connects_mu_);
    // Notes take priority over every other source. connects_mu_ is released before the socket
    // lookup runs.
    if (const auto it = connects_.find(connection); it != connects_.end()) return it->second;
    // A miss counts only within kMissHeld of being recorded, and a recorded time later than now
    // does not count.
    if (const auto it = socket_misses_.find(connection);
        it != socket_misses_.end() && it->second <= now && now - it->second < kMissHeld)
      return std::nullopt;
  }
  const platform::SocketOwner found = socket_lookup_(
      {connection.local_addr, connection.local_port, connection.remote_addr, connection.remote_port});
  switch (found.answer) {
    case platform::SocketOwner::Answer::Found:
      return found.pid;
    case platform::SocketOwner::Answer::Unknown: {
      std::lock_guard lock(connects_mu_);
      // When full, the miss map is emptied entirely rather than having one entry evicted.
      if (socket_misses_.size() >= kMissesKept) socket_misses_.clear();
      socket_misses_.insert_or_assign(connection, now);
      return std::nullopt;
    }
    // Without a platform lookup, only the local port is used, so every connection from one port
    // gets the same owner.
    case platform::SocketOwner::Answer::NotOffered:
      break;
  }
  return owner_of_port(connection.local_port);
}

std::optional<std::uint32_t> TcpOwnerTable::owner_of_port(std::uint16_t port) {
  // The counter is read before mu_ is taken. If another caller takes a snapshot while this one
  // waits for the lock, the counter has moved on, and this caller relies on that snapshot instead
  // of taking its own.
  const std::uint64_t seen = snapshots_.load();
  std::lock_guard lock(mu_);  // held across the snapshot: one at a time
  const auto now = now_();
  // A taken_ that is later than now also counts as fresh.
  const bool fresh = taken_ > now || now - taken_ < kFresh;
  const auto answer = [&]() -> std::optional<std::uint32_t> {
    if (auto it = owners_.find(port); it != owners_.end()) return it->second;
    return std::nullopt;
  };
  // An empty map is never reused, even when it was just taken, so every call then takes a new
  // snapshot.
  if (fresh && !owners_.empty()) {
    if (auto owner = answer()) return owner;
    // Missed by a snapshot that began after this caller came (it waited for
    // that one), or by a fresh one taken for this very port: another one
    // now would tell no more.
    if (snapshots_.load() != seen) return std::nullopt;
    // A miss stored under the current snapshot number means this port was already looked for in
    // this snapshot.
    if (const auto it = misses_.find(port); it != misses_.end() && it->second == seen) return std::nullopt;
  }

  // The source runs under mu_, so callers queue behind one snapshot instead of taking several at
  // once.
  const auto rows = source_();
  // A failed snapshot leaves owners_, taken_ and the counter as they were.
  if (!rows) return std::nullopt;
  std::unordered_map<std::uint16_t, std::uint32_t> owners;
  owners.reserve(rows->size());
  for (const auto& row : *rows) owners.insert_or_assign(row.local_port, row.pid);  // a later row wins
  owners_ = std::move(owners);
  taken_ = now;
  // The new count is this snapshot's number. Callers that loaded the old count before waiting will
  // see that it changed.
  const std::uint64_t number = snapshots_.fetch_add(1) + 1;
  if (auto owner = answer()) return owner;
  // The miss map is cleared entirely once it passes kMissesKept. Entries left from older snapshots
  // never match again anyway.
  if (misses_.size() > kMissesKept) misses_.clear();
  misses_[port] = number;
  return std::nullopt;
}
