#pragma once
// What the system checks read about the machine, unparsed: network adapters,
// a cache-bypassing name lookup, the user's proxy values, running programs.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

inline constexpr std::uint32_t kSoftwareLoopback = 24;  // IANA ifType

struct AdapterInfo {
  std::string friendly_name;
  std::string description;
  std::uint32_t index = 0;
  std::uint32_t if_type = 0;
  bool up = false;
  bool ipv4_gateway = false;
  bool ipv6_enabled = false;
  std::vector<std::array<std::uint8_t, 16>> ipv6_addresses;  // unicast
  // It asks DNS servers of that family (Windows: the adapter's own list,
  // site-local fec0::/10 placeholders left out; Linux: see resolver_conf).
  bool dns_ipv4 = false;
  bool dns_ipv6 = false;
};

struct NetworkFacts {
  std::vector<AdapterInfo> adapters;
  std::optional<std::uint32_t> best_index;  // the interface towards 1.1.1.1
  // Linux: /proc/net/route and /proc/net/if_inet6 as text, for the portable
  // code to fill gateways, IPv6 addresses and the best interface from.
  std::string route_table;
  std::string ipv6_table;
  // Linux: the resolver configuration in force (behind systemd's stub, the
  // one the stub uses), whose servers every adapter shares.
  std::string resolver_conf;
};

// Windows: GetAdaptersAddresses (AF_UNSPEC, gateways, no multicast or
// anycast; 32768 bytes first, grown as asked, three calls at most; empty on
// any other failure) and GetBestInterface for 1.1.1.1. Linux: getifaddrs with
// each interface's kind from sysfs as its description, IPv6 switched on or
// off from /proc/sys, and the two kernel tables.
NetworkFacts network_facts();

enum class LookupOutcome { Answered, NoSuchName, Failed };

#ifdef _WIN32
// DnsQuery_W, type A, bypassing the resolver cache (status 0, 9003, other).
LookupOutcome lookup_bypassing_cache(const std::string& name);
#endif

// One UDP request and its reply from `server` (IPv4, network order) port
// 53, waiting at most `limit`; nothing on any failure.
std::optional<std::string> udp_exchange(std::uint32_t server, const std::string& request,
                                        std::chrono::milliseconds limit);

// The proxy values of the current user's Internet settings (Windows
// registry, HKCU), strings read whole. Nothing for a value that is missing
// or of another type.
struct InternetSettings {
  std::optional<std::uint32_t> proxy_enable;
  std::optional<std::string> proxy_server;
  std::optional<std::string> auto_config_url;
};
InternetSettings internet_settings();

// Names of the executables of running processes (file names only).
std::vector<std::string> running_programs();

}  // namespace platform
