#pragma once
// Where a local SOCKS5 proxy may be listening, most likely first: the
// configured port, the system's proxy setting, the ports of known proxy
// programs, well-known proxy ports, then any other listening port.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tcptable.h"

class ProcessCache;

namespace discover {

// In order of preference; the names are the ones written in messages.
enum class Kind : std::uint8_t { Configured = 0, SystemProxy = 1, KnownClient = 2, WellKnown = 3, Listening = 4 };

// "Configured", "SystemProxy", "KnownClient", "WellKnown", "Listening".
const char* to_string(Kind kind);

// A local port that may carry a SOCKS5 proxy, with how it was found.
struct ProxyCandidate {
  std::uint16_t port = 0;
  Kind kind = Kind::Listening;
  bool operator==(const ProxyCandidate&) const = default;
};

// File names of proxy programs, compared without regard to ASCII case.
inline constexpr std::array<std::string_view, 14> kKnownPrograms{
    "chatvpn.exe", "nekoray.exe", "nekobox.exe",       "v2rayn.exe",      "v2ray.exe",
    "xray.exe",    "sing-box.exe", "clash.exe",        "clash-verge.exe", "clash-win64.exe",
    "hiddify.exe", "outline.exe",  "shadowsocks.exe", "tun2socks.exe"};

// Ports proxy programs listen on by default, in the order they are tried.
inline constexpr std::array<std::uint16_t, 15> kWellKnownPorts{1080, 1081, 1082, 1086,  1088,  2080,  2081, 7890,
                                                               7891, 7897, 9050, 10808, 10809, 20170, 20171};

// A listening socket: local port and owning process.
struct Listener {
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  auto operator<=>(const Listener&) const = default;
};

// The rows in the listening state, whatever their local address, sorted by
// port then process, each pair once.
std::vector<Listener> listeners(std::span<const TcpRow> rows);

// Everything the list is made from; system_sources() reads the machine.
struct Sources {
  std::function<std::optional<std::uint16_t>()> system_proxy_port;
  std::function<std::optional<std::vector<TcpRow>>()> tcp_rows;  // nothing: no listeners
  std::function<std::optional<std::string>(std::uint32_t)> process_name;
  std::vector<std::string> known_programs;
  std::vector<std::uint16_t> well_known_ports;
};

// The system proxy setting, the system's TCP table and the processes'
// file names through `processes`. On Windows the known programs as listed;
// elsewhere the same names without ".exe".
Sources system_sources(ProcessCache& processes);

// The candidates from given pieces: configured port, system proxy port, known
// programs' listeners (own process left out), well-known ports that something
// listens on (own process included), every other process's listening port.
// Port 0, `relay_port` and a port already listed are skipped; sorted by kind,
// then port.
std::vector<ProxyCandidate> candidates(std::uint16_t configured_port, std::uint16_t relay_port, std::uint32_t own_pid,
                                  std::optional<std::uint16_t> system_proxy_port, std::span<const Listener> listening,
                                  const std::function<std::optional<std::string>(std::uint32_t)>& process_name,
                                  std::span<const std::string> known_programs,
                                  std::span<const std::uint16_t> well_known_ports);

// The same, read from `sources`. Blocks while the system is asked.
std::vector<ProxyCandidate> candidates(std::uint16_t configured_port, std::uint16_t relay_port, std::uint32_t own_pid,
                                  const Sources& sources);

// The same from the machine, with a process cache of its own.
std::vector<ProxyCandidate> candidates(std::uint16_t configured_port, std::uint16_t relay_port, std::uint32_t own_pid);

}  // namespace discover
