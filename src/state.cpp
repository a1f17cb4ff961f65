/*
 * Implements the shared record's locked accessors and the timed port-mark table. Each accessor
 * takes the lock of the data it touches. recompile_rules is the one method here that holds two at
 * once: the configuration's read lock, then the rule set's write lock. record_connection builds a
 * journal record from a NAT entry and hands it to the journal, which locks on its own.
 */
#include "state.h"

#include <fmt/format.h>

#include <system_error>

#include "ipv4.h"
#include "platform/process_id.h"
#include "text.h"

// The clock is read before the lock is taken, so the critical section holds only the map update.
void PortMarks::mark(std::uint16_t port) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  marks_[port] = now;
}

bool PortMarks::marked(std::uint16_t port) const {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  const auto it = marks_.find(port);
  // A mark set at 100 s is still marked at 399 s and no longer at 400 s.
  return it != marks_.end() && now - it->second < kLifetime;
}

void PortMarks::purge() {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  // marked() already ignores stale marks, so this only keeps the map from growing.
  std::erase_if(marks_, [&](const auto& item) { return now - item.second >= kLifetime; });
}

std::size_t PortMarks::size() const {
  std::lock_guard lock(mutex_);
  return marks_.size();
}

// Members start in declaration order: config_ comes before rules_ and proxy_port_in_use_, so both
// read config_ after it has been moved in. All timed tables share the one clock `now`.
SharedState::SharedState(Config config, ClockFn now)
    : nat(now),
      learned_names(now),
      processes({}, now),
      tcp_owners({}, now),
      udp_owners(&tcptable::system_udp_rows, now, &platform::udp_socket_owner),
      suggestions(now),
      quic_marks(now),
      ipv6_marks(now),
      config_(std::move(config)),
      rules_(compile_rules(config_.rules, config_.default_action)),
      proxy_port_in_use_(config_.proxy.port),
      program_pid_(platform::current_process_id()) {}

// Built with new because the constructor is private, which std::make_shared cannot reach.
std::shared_ptr<SharedState> SharedState::create(Config config, ClockFn now) {
  return std::shared_ptr<SharedState>(new SharedState(std::move(config), std::move(now)));
}

Config SharedState::config_copy() const {
  std::shared_lock lock(config_mutex_);
  return config_;
}

void SharedState::replace_config(Config config) {
  std::unique_lock lock(config_mutex_);
  config_ = std::move(config);
}

void SharedState::recompile_rules() {
  std::shared_lock config_lock(config_mutex_);
  // The new set is compiled before the rule lock is taken, so evaluate() waits only for the move,
  // not for compilation.
  RuleSet fresh = compile_rules(config_.rules, config_.default_action);
  std::unique_lock rules_lock(rules_mutex_);
  rules_ = std::move(fresh);
}

RuleAnswer SharedState::evaluate(const RuleQuery& query) const {
  std::shared_lock lock(rules_mutex_);
  return ::evaluate(rules_, query);
}

ProxyServer SharedState::proxy_server() const {
  // The port comes from the atomic in-use port and is read before the configuration lock, so a
  // port found by discovery wins over the configured one.
  const std::uint16_t port = proxy_port();
  std::shared_lock lock(config_mutex_);
  return {std::string(text::trim(config_.proxy.host)), port};
}

std::optional<std::pair<std::string, std::string>> SharedState::proxy_credentials() const {
  std::shared_lock lock(config_mutex_);
  const ProxyCfg& proxy = config_.proxy;
  // If either half is missing, no credentials are given, even when the other half is set.
  if (!proxy.username || !proxy.password) return std::nullopt;
  return std::pair{*proxy.username, *proxy.password};
}

std::string SharedState::helper_error() const {
  std::lock_guard lock(helper_error_mutex_);
  return helper_error_;
}

void SharedState::set_helper_error(std::string text) {
  std::lock_guard lock(helper_error_mutex_);
  helper_error_ = std::move(text);
}

void SharedState::purge_port_maps() {
  quic_marks.purge();
  ipv6_marks.purge();
}

std::string destination_text(const NatEntry& entry, const std::optional<std::string>& host) {
  return fmt::format("{}:{}", host && !host->empty() ? *host : ipv4::dotted_network(entry.dest_addr),
                     entry.dest_port);
}

void SharedState::record_connection(const NatEntry& entry, const std::optional<std::string>& host,
                                    std::string label, Outcome outcome, std::uint64_t bytes_sent,
                                    std::uint64_t bytes_received,
                                    std::optional<std::string> error, bool udp) {
  JournalRecord record;
  record.process = entry.process;
  record.destination = destination_text(entry, host);
  record.rule = std::move(label);
  record.error = std::move(error);
  // Wall-clock time, unlike the monotonic clock the tables use; outcome counts and byte totals are
  // added by Journal::push.
  record.time = std::chrono::system_clock::now();
  record.bytes_sent = bytes_sent;
  record.bytes_received = bytes_received;
  record.outcome = outcome;
  record.udp = udp;
  journal.push(std::move(record));
}
