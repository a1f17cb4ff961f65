#pragma once
// The health probe: one background loop checks that the configured outbound
// really reaches a probe target, publishes the outbound-alive flag the relay
// routes by, searches for another local SOCKS5 proxy when the configured one
// stops answering, and runs the clean-up of the shared tables.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "config.h"
#include "discover.h"
#include "platform/limits.h"
#include "net.h"
#include "result.h"
#include "socks5.h"

class SharedState;

namespace probe {

inline constexpr std::chrono::seconds kAliveInterval{15};
inline constexpr std::chrono::seconds kDownInterval{3};
// The third failing cycle in a row turns the outbound down.
inline constexpr int kFailuresToFall = 3;
// The deep check runs on the first and every fourth SOCKS5 cycle, or when
// this many connections failed since the previous check.
inline constexpr std::uint64_t kDeepEvery = 4;
inline constexpr std::uint64_t kFailedPileUp = 5;
inline constexpr std::uint16_t kDefaultProbePort = 443;
inline constexpr std::chrono::milliseconds kGreetingLimit{700};
inline constexpr std::chrono::seconds kTunnelLimit{8};
// Descriptors the loop keeps for its own checks, let go just before each one:
// a greeting, a deep check or tunnel with its staggered attempts, a resolver.
inline constexpr int kSpareDescriptors = 8;

enum class Status : std::uint8_t { Unknown, Alive, NotAlive };

// probe_target as a named target: split at the last ":"; without a valid
// port (decimal, one leading "+" allowed) the whole text with port 443.
net::Target probe_target(std::string_view text);

// Everything the loop does to the world, so that tests can stand in for it.
struct Actions {
  std::function<asio::awaitable<bool>(net::tcp::endpoint)> speaks_socks5;
  std::function<asio::awaitable<bool>(net::tcp::endpoint, std::optional<socks5::Credentials>, net::Target)>
      reaches_through;
  // Opens the Trojan tunnel to the target and closes it again; no time limit
  // of its own.
  std::function<asio::awaitable<Result<void>>(TrojanCfg, net::Target)> open_tunnel;
  // (configured port, relay port, own process id) -> sorted candidates. It
  // blocks (socket table, registry tool), so it runs on `blocking` when one
  // is given, never on the network threads.
  std::function<std::vector<discover::ProxyCandidate>(std::uint16_t, std::uint16_t, std::uint32_t)> candidates;
  asio::any_io_executor blocking;
  // Stores a found port in the configuration and its file.
  std::function<Result<void>(std::uint16_t)> save_found_port;
  std::function<void(std::string_view)> log;
  std::chrono::steady_clock::duration greeting_limit = kGreetingLimit;
  std::chrono::steady_clock::duration tunnel_limit = kTunnelLimit;
};

// The real ones: socks5 and trojan clients, discovery on this machine with the
// state's process cache (run on `blocking`), config.json, log_line.
Actions system_actions(const std::shared_ptr<SharedState>& state, asio::any_io_executor blocking = {});

// The loop's own record and one cycle of it.
class ProbeLoop {
 public:
  ProbeLoop(std::shared_ptr<SharedState> state, Actions actions);

  // Checks the configured outbound, applies the three-failures rule, stores
  // the flag, logs a change of status, purges the tables; returns how long to
  // wait before the next cycle (15 s alive, 3 s not). A check that failed
  // while the process had no descriptors left (budget::shortages moved) says
  // nothing about the outbound: the status stays, one line says why, and the
  // next cycle comes after 3 s.
  asio::awaitable<std::chrono::seconds> cycle();

  Status published() const { return published_; }
  int failures() const { return failures_; }
  std::uint64_t socks5_cycles() const { return socks5_cycles_; }

 private:
  asio::awaitable<bool> check_socks5(const net::Target& target, bool auto_detect);
  asio::awaitable<bool> search(const net::Target& target);
  asio::awaitable<bool> check_trojan(const TrojanCfg& trojan, const net::Target& target);
  asio::awaitable<bool> check_vless(const VlessCfg& vless, const net::Target& target);
  void log_failure(std::string_view text);  // only while not published down
  void purge_tables();
  // The process ran out of descriptors since this cycle began.
  bool starved() const;

  std::shared_ptr<SharedState> state_;
  Actions actions_;
  Status published_ = Status::Unknown;
  int failures_ = 0;
  std::uint64_t socks5_cycles_ = 0;
  std::uint64_t failed_seen_ = 0;  // Failed outcomes at the previous socks5 check
  platform::SpareDescriptors spare_{kSpareDescriptors};
  std::uint64_t shortages_at_start_ = 0;
  bool starved_logged_ = false;  // once per run of starved cycles
};

}  // namespace probe

namespace relay {

// The probe loop with the real actions, discovery scans on `blocking`; never
// returns.
asio::awaitable<void> run_probe(std::shared_ptr<SharedState> state, asio::any_io_executor blocking);

// Writes a configuration record to its file.
using ConfigWriter = std::function<Result<void>(const Config&)>;

// When the configured proxy port is not 0, sets it to `port` and writes the
// configuration with `write`: the change and its copy under the configuration
// write lock, the write outside it, in turn with the other writers of the
// file. A configured port of 0 stays 0 (searched for at every start). The
// error is the writer's text.
Result<void> save_found_port(SharedState& state, std::uint16_t port, const ConfigWriter& write);

// The same, saving to `file`.
Result<void> save_found_port(SharedState& state, std::uint16_t port,
                             const std::filesystem::path& file = config_path());

}  // namespace relay
