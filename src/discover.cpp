/*
 * Finds local ports that may serve as a proxy and ranks them by how each was found. The Sources
 * record supplies the system proxy port, TCP rows and process names. TCP rows are reduced to
 * listeners, then the list is filled in priority order: configured, system proxy, known client
 * programs, well-known ports, any other listener. A repeated port keeps its first kind, and the
 * result is sorted by kind, then port.
 */
#include "discover.h"

#include <algorithm>

#include "proc.h"
#include "sysproxy.h"
#include "text.h"

namespace discover {

namespace {

class ProxyCandidateList {
 public:
  explicit ProxyCandidateList(std::uint16_t relay_port) : relay_port_(relay_port) {}

  // A port keeps the first kind it was added under.
  void add(std::uint16_t port, Kind kind) {
    // A zero port (no setting) and the relay's own port are never offered as candidates.
    if (port == 0 || port == relay_port_) return;
    // Since candidates() adds in priority order, a configured port that is also listening stays
    // Configured.
    if (std::any_of(list_.begin(), list_.end(), [&](const ProxyCandidate& c) { return c.port == port; })) return;
    list_.push_back({port, kind});
  }

  std::vector<ProxyCandidate> sorted() && {
    // Orders by the Kind enumerator's value, then by port, so ports of one kind come lowest first.
    std::stable_sort(list_.begin(), list_.end(), [](const ProxyCandidate& a, const ProxyCandidate& b) {
      if (a.kind != b.kind) return a.kind < b.kind;
      return a.port < b.port;
    });
    return std::move(list_);
  }

 private:
  std::uint16_t relay_port_;
  std::vector<ProxyCandidate> list_;
};

bool same_name(std::string_view a, std::string_view b) {
  // ASCII case-insensitive, so CHROME.EXE matches chrome.exe.
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

}  // namespace

const char* to_string(Kind kind) {
  switch (kind) {
    case Kind::Configured: return "Configured";
    case Kind::SystemProxy: return "SystemProxy";
    case Kind::KnownClient: return "KnownClient";
    case Kind::WellKnown: return "WellKnown";
    case Kind::Listening: return "Listening";
  }
  return "Listening";
}

std::vector<Listener> listeners(std::span<const TcpRow> rows) {
  std::vector<Listener> out;
  for (const TcpRow& row : rows) {
    if (row.state == tcptable::kStateListen) out.push_back({row.local_port, row.pid});
  }
  std::sort(out.begin(), out.end());
  // Sorting puts equal port-and-pid pairs side by side, so unique can drop the repeats.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Sources system_sources(ProcessCache& processes) {
  Sources sources;
  sources.system_proxy_port = &sysproxy::system_proxy_port;
  sources.tcp_rows = &tcptable::system_rows;
  // The lambda captures processes by reference, so the cache must outlive the returned Sources.
  sources.process_name = [&processes](std::uint32_t pid) -> std::optional<std::string> {
    auto info = processes.process_of(pid);
    if (!info) return std::nullopt;
    return std::move(info->name);
  };
  for (std::string_view name : kKnownPrograms) {
#ifndef _WIN32
    // The same programs run here without the Windows suffix.
    if (name.ends_with(".exe")) name.remove_suffix(4);
#endif
    sources.known_programs.emplace_back(name);
  }
  sources.well_known_ports.assign(kWellKnownPorts.begin(), kWellKnownPorts.end());
  return sources;
}

std::vector<ProxyCandidate> candidates(std::uint16_t configured_port, std::uint16_t relay_port, std::uint32_t own_pid,
                                  std::optional<std::uint16_t> system_proxy_port, std::span<const Listener> listening,
                                  const std::function<std::optional<std::string>(std::uint32_t)>& process_name,
                                  std::span<const std::string> known_programs,
                                  std::span<const std::uint16_t> well_known_ports) {
  ProxyCandidateList list(relay_port);
  list.add(configured_port, Kind::Configured);
  if (system_proxy_port) list.add(*system_proxy_port, Kind::SystemProxy);

  for (const Listener& l : listening) {
    // Skips this process's own listeners and those whose program name cannot be found.
    if (l.pid == own_pid) continue;
    const auto name = process_name ? process_name(l.pid) : std::nullopt;
    if (!name) continue;
    const bool known = std::any_of(known_programs.begin(), known_programs.end(),
                                   [&](const std::string& program) { return same_name(*name, program); });
    if (known) list.add(l.port, Kind::KnownClient);
  }

  for (const std::uint16_t port : well_known_ports) {
    // A well-known port counts only while something is listening on it.
    const bool listened = std::any_of(listening.begin(), listening.end(), [&](const Listener& l) { return l.port == port; });
    if (listened) list.add(port, Kind::WellKnown);
  }

  for (const Listener& l : listening) {
    // Every other listener becomes a last-resort candidate; ports already added keep their earlier
    // kind.
    if (l.pid != own_pid) list.add(l.port, Kind::Listening);
  }
  return std::move(list).sorted();
}

std::vector<ProxyCandidate> candidates(std::uint16_t configured_port, std::uint16_t relay_port, std::uint32_t own_pid,
                                  const Sources& sources) {
  // Each source may be empty: a missing function gives no system port or no listeners rather than
  // an error.
  const auto system_port = sources.system_proxy_port ? sources.system_proxy_port() : std::nullopt;
  std::optional<std::vector<TcpRow>> rows;
  if (sources.tcp_rows) rows = sources.tcp_rows();
  const auto listening = rows ? listeners(*rows) : std::vector<Listener>{};
  return candidates(configured_port, relay_port, own_pid, system_port, listening, sources.process_name,
                    sources.known_programs, sources.well_known_ports);
}

std::vector<ProxyCandidate> candidates(std::uint16_t configured_port, std::uint16_t relay_port, std::uint32_t own_pid) {
  // The cache lives for this call only, which covers the reference system_sources captures.
  ProcessCache processes;
  return candidates(configured_port, relay_port, own_pid, system_sources(processes));
}

}  // namespace discover
