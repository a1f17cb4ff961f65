#pragma once
// The one record every long-lived part of the running program shares: the
// configuration and compiled rules, the interception tables, the connection
// journal, counters and flags. Held by std::shared_ptr; lives until the last
// holder lets go.
//
// Locks: configuration before rule set, each held only for a copy, a lookup
// or an update, never across a network wait or a sleep. Every table has its
// own mutex. Counters and flags are plain atomics.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "budget.h"
#include "config.h"
#include "dns.h"
#include "dns_probe.h"
#include "live.h"
#include "nat.h"
#include "proc.h"
#include "rules.h"
#include "stats.h"
#include "suggest.h"
#include "tcptable.h"

// Where the SOCKS5 proxy listens: `host` is an IPv4 or IPv6 address written
// out, or a host name.
struct ProxyServer {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const ProxyServer&) const = default;
};

using MonotonicClock = std::chrono::steady_clock;
using ClockFn = std::function<MonotonicClock::time_point()>;

// Local ports marked by the SOCKET layer (QUIC to block, IPv6 to refuse),
// each with the instant of its mark. One mutex per map.
class PortMarks {
 public:
  static constexpr std::chrono::seconds kLifetime{300};

  explicit PortMarks(ClockFn now = &MonotonicClock::now) : now_(std::move(now)) {}
  PortMarks(const PortMarks&) = delete;
  PortMarks& operator=(const PortMarks&) = delete;

  // Marks the port now, replacing an older mark.
  void mark(std::uint16_t port);
  // A mark younger than 300 s; a mark from the future counts as young.
  bool marked(std::uint16_t port) const;
  // Removes every mark 300 s old or older.
  void purge();
  std::size_t size() const;

 private:
  ClockFn now_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint16_t, MonotonicClock::time_point> marks_;
};

// "host:port", or the entry's dotted real address when no host is known.
std::string destination_text(const NatEntry& entry, const std::optional<std::string>& host);

class SharedState {
 public:
  // Stores the configuration and compiles its rules; every other member
  // starts at its initial value. `now` is the monotonic clock of the tables
  // (tests pass their own).
  static std::shared_ptr<SharedState> create(Config config, ClockFn now = &MonotonicClock::now);

  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  // --- configuration and rules -------------------------------------------

  // fn(const Config&) under the configuration's read lock.
  template <class F>
  decltype(auto) with_config(F&& fn) const {
    std::shared_lock lock(config_mutex_);
    return std::forward<F>(fn)(std::as_const(config_));
  }

  Config config_copy() const;

  // fn(Config&) under the configuration's write lock, for a change of one
  // field in place; saving the file and recompiling are the caller's.
  template <class F>
  decltype(auto) update_config(F&& fn) {
    std::unique_lock lock(config_mutex_);
    return std::forward<F>(fn)(config_);
  }

  // Writers of config.json take turns under this lock: each changes the
  // configuration and writes the copy it took while holding it, so the file
  // ends with the newest record. Taken before the configuration lock and held
  // across the write, which is never done under the configuration lock.
  std::unique_lock<std::mutex> lock_config_file() { return std::unique_lock(config_file_mutex_); }

  // Puts a whole new configuration in force (write lock). The rule set is not
  // touched: the caller saves the file and then calls recompile_rules().
  void replace_config(Config config);

  // Compiles the configuration's rules under its read lock and swaps the new
  // set in under the rule set's write lock, the first lock still held.
  void recompile_rules();

  // fn(const RuleSet&) under the rule set's read lock; for a caller that maps
  // a Matched index to its rule, which must happen under the same lock.
  template <class F>
  decltype(auto) with_rules(F&& fn) const {
    std::shared_lock lock(rules_mutex_);
    return std::forward<F>(fn)(std::as_const(rules_));
  }

  // fn(const Config&, const RuleSet&) with both read locks, in their order.
  template <class F>
  decltype(auto) with_config_and_rules(F&& fn) const {
    std::shared_lock config_lock(config_mutex_);
    std::shared_lock rules_lock(rules_mutex_);
    return std::forward<F>(fn)(std::as_const(config_), std::as_const(rules_));
  }

  // The rule decision under the rule set's read lock.
  RuleAnswer evaluate(const RuleQuery& query) const;

  // The proxy's host as configured (trimmed: an address written out or a
  // name, which the connectors look up at each use), with the proxy port in
  // use (not the configured one).
  ProxyServer proxy_server() const;

  // (user name, password), only when both are present; copies.
  std::optional<std::pair<std::string, std::string>> proxy_credentials() const;

  // --- helper error -------------------------------------------------------

  std::string helper_error() const;
  void set_helper_error(std::string text);

  // --- port marks ----------------------------------------------------------

  void mark_quic(std::uint16_t port) { quic_marks.mark(port); }
  void mark_ipv6(std::uint16_t port) { ipv6_marks.mark(port); }
  bool quic_marked(std::uint16_t port) const { return quic_marks.marked(port); }
  bool ipv6_marked(std::uint16_t port) const { return ipv6_marks.marked(port); }
  void purge_port_maps();

  // --- journal ------------------------------------------------------------

  // Files one finished connection: the entry's program, "host:port" (or the
  // entry's dotted real address when no host is known) and the current time.
  // `udp` marks a UDP flow's record, filed once the flow went idle.
  void record_connection(const NatEntry& entry, const std::optional<std::string>& host,
                         std::string label, Outcome outcome, std::uint64_t bytes_sent,
                         std::uint64_t bytes_received, std::optional<std::string> error, bool udp = false);

  // --- tables ---------------------------------------------------------------

  NatTable nat;
  // UDP flows turned towards the relay, keyed by the program's local port.
  NatTable udp_nat{NatTable::kUdpIdleLimit};
  SubstituteTable substitutes;
  LearnedNames learned_names;
  ProcessCache processes;
  TcpOwnerTable tcp_owners;
  TcpOwnerTable udp_owners;  // keyed with local address 0
  SuggestionTracker suggestions;
  PortMarks quic_marks;
  PortMarks ipv6_marks;
  Journal journal;
  live::Table live;  // connections held now, for the window's "Сейчас"
  DnsProbe dns_probe;  // the system check's, fed by the UDP layer

  // Places for connections held at once (the relay's and the VLESS
  // forwarder's), up to the ceiling of the descriptor budget set at start.
  budget::Gate connections;

  // --- outbound status ----------------------------------------------------

  // Whether the outbound carries traffic: published by the probe, cleared by
  // save-and-apply when it puts another proxy port in force. The relay reads
  // it before routing through the outbound.
  bool outbound_alive() const { return outbound_alive_.load(); }
  void set_outbound_alive(bool alive) { outbound_alive_.store(alive); }

  // The proxy port in use (the configured one until discovery finds another).
  std::uint16_t proxy_port() const { return proxy_port_in_use_.load(); }
  // Puts another port in use; true only when it really changed.
  bool switch_proxy_port(std::uint16_t port) { return proxy_port_in_use_.exchange(port) != port; }

  // --- interception switch (the window's toggle) ----------------------------

  bool interception_enabled() const { return interception_enabled_.load(); }
  void set_interception_enabled(bool on) { interception_enabled_.store(on); }
  void flip_interception() {
    bool on = interception_enabled_.load();
    while (!interception_enabled_.compare_exchange_weak(on, !on)) {
    }
  }

  // --- whose connections are never taken ------------------------------------

  std::uint32_t program_pid() const { return program_pid_.load(); }
  // Only tests pose as another program, to have their own connections taken.
  void set_program_pid(std::uint32_t pid) { program_pid_.store(pid); }

  // The helper's process and local port, 0 while none runs. Published
  // together by its supervisor when it is ready, cleared when it ends.
  std::uint32_t helper_pid() const { return helper_pid_.load(); }
  std::uint16_t helper_local_port() const { return helper_local_port_.load(); }
  void publish_helper(std::uint32_t pid, std::uint16_t local_port) {
    helper_pid_.store(pid);
    helper_local_port_.store(local_port);
  }

  // --- counters, never reset while the program runs -----------------------

  void count_packet_from_driver() { packets_from_driver_.fetch_add(1, std::memory_order_relaxed); }
  void count_connection_event() { connection_events_.fetch_add(1, std::memory_order_relaxed); }
  void count_rewritten_packet() { rewritten_packets_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t packets_from_driver() const { return packets_from_driver_.load(); }
  std::uint64_t connection_events() const { return connection_events_.load(); }
  std::uint64_t rewritten_packets() const { return rewritten_packets_.load(); }
  // Datagrams the UDP relay dropped: malformed, too large for the outbound's
  // framing, or beyond a flow's queue.
  void count_dropped_datagram() { dropped_datagrams_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t dropped_datagrams() const { return dropped_datagrams_.load(); }

 private:
  SharedState(Config config, ClockFn now);

  std::mutex config_file_mutex_;
  mutable std::shared_mutex config_mutex_;
  Config config_;
  mutable std::shared_mutex rules_mutex_;
  RuleSet rules_;

  mutable std::mutex helper_error_mutex_;
  std::string helper_error_;

  std::atomic<bool> outbound_alive_{false};
  std::atomic<std::uint16_t> proxy_port_in_use_{0};
  std::atomic<bool> interception_enabled_{true};
  std::atomic<std::uint32_t> program_pid_{0};
  std::atomic<std::uint32_t> helper_pid_{0};
  std::atomic<std::uint16_t> helper_local_port_{0};
  std::atomic<std::uint64_t> packets_from_driver_{0};
  std::atomic<std::uint64_t> connection_events_{0};
  std::atomic<std::uint64_t> rewritten_packets_{0};
  std::atomic<std::uint64_t> dropped_datagrams_{0};
};

