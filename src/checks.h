#pragma once
// The system checks: settings and other software that let traffic go around
// the rules. Five checks in a fixed order (DNS encryption, IPv6, system
// proxy, other interceptors, the Windows firewall), each a verdict, a sentence, advice and the
// settings button that helps. Every decision here is made from plain records
// the platform hands over, so it is tested with tables; `run_checks` blocks
// (a lookup, a 300 ms wait, a process listing) and belongs on a worker thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns_probe.h"
#include "platform/firewall.h"
#include "platform/network_facts.h"
#include "result.h"

struct CheckResult {
  std::string detail;
  const char* title = "";
  const char* advice = "";  // empty: none
  std::uint8_t status = 2;
  std::uint8_t action = 255;
};

namespace checks {

inline constexpr std::uint8_t kOk = 0;
inline constexpr std::uint8_t kNeedsFixing = 1;
inline constexpr std::uint8_t kNotChecked = 2;

inline constexpr std::uint8_t kNetworkStatus = 0;       // ms-settings:network-status
inline constexpr std::uint8_t kNetworkConnections = 1;  // ncpa.cpl
inline constexpr std::uint8_t kProxySettings = 2;       // ms-settings:network-proxy
inline constexpr std::uint8_t kFirewallSettings = 3;    // wf.msc, the firewall's rules
inline constexpr std::uint8_t kNoAction = 255;

inline constexpr const char* kProbeName = "www.example.com";
inline constexpr std::chrono::milliseconds kProbeWait{300};
inline constexpr std::size_t kSettingChars = 2048;

// --- adapters ----------------------------------------------------------------------

struct AdapterRecord {
  std::string friendly_name;
  std::string description;
  bool up = false;
  bool ipv4_gateway = false;
  bool internet = false;  // it carries the internet traffic
  bool ipv6_enabled = false;
  bool global_ipv6 = false;  // a unicast address in 2000::/3
  bool dns_ipv4 = false;     // it asks an IPv4 DNS server
  bool dns_ipv6 = false;     // it asks an IPv6 DNS server
};

// Linux: gateways, IPv6 addresses and the best interface from the two
// kernel tables, the adapters matched by name; the DNS server families of
// the resolver configuration on every adapter. Nothing to do when the texts
// are empty (Windows).
void apply_kernel_tables(platform::NetworkFacts& facts);

// Loopback adapters skipped; `internet` when up and the best interface, or,
// with the best interface unknown, up with an IPv4 gateway.
std::vector<AdapterRecord> adapter_records(const platform::NetworkFacts& facts);

// --- the four checks, from what was found ------------------------------------------

struct DnsFinding {
  bool no_engine = false;
  bool seen = false;  // the probe saw the query pass
  platform::LookupOutcome lookup = platform::LookupOutcome::Failed;
  // The internet adapters ask IPv6 DNS servers only: the queries never
  // cross the IPv4 interception, whether encrypted or not.
  bool ipv6_only_dns = false;
};
CheckResult dns_check(const DnsFinding& finding);

// True when the internet adapters name IPv6 DNS servers and no IPv4 one.
bool ipv6_only_dns(const std::vector<AdapterRecord>& adapters);

CheckResult ipv6_check(const std::vector<AdapterRecord>& adapters);

// Values trimmed; an empty one counts as absent. A user name and password in
// an address ("user:secret@host:port") are left out of the detail, which
// goes to the log.
CheckResult proxy_check(const platform::InternetSettings& settings);

// The address without the user information of its authority part.
std::string without_credentials(std::string_view address);

// "виртуальный адаптер «{}» ({})" for an internet adapter whose description
// names a known VPN or tunnel ("tun" only as a whole word).
std::optional<std::string> virtual_adapter_finding(const AdapterRecord& adapter);
// Whether a process listing (tasklist output) shows the program, ignoring ASCII case.
bool listing_shows(std::string_view listing, std::string_view program);
CheckResult interceptor_check(const std::vector<AdapterRecord>& adapters,
                              const std::vector<std::string>& running_interceptors);

// The known interceptor programs (lower case).
const std::vector<std::string>& interceptor_programs();

// What the Windows firewall does to inbound TCP to the relay's `port` of
// `program`; `facts` is nothing where there is no Windows firewall.
CheckResult firewall_check(const std::optional<Result<platform::FirewallFacts>>& facts, std::string_view program,
                           std::uint16_t port);

// --- the Linux lookup pieces -----------------------------------------------------------

// The first IPv4 "nameserver" of a resolv.conf text, in network order.
std::optional<std::uint32_t> nameserver_of(std::string_view resolv_conf);
// A recursive A query for `name` with the given id.
std::string lookup_request(std::uint16_t id, std::string_view name);
// The reply's outcome: rcode 0 answered, 3 no such name, anything else (or
// a reply that is not to our id) failed.
platform::LookupOutcome lookup_outcome(std::string_view reply, std::uint16_t id);

// --- the run ----------------------------------------------------------------------

// What a run does to the world, so that tests can stand in for it.
struct System {
  std::function<platform::LookupOutcome(const std::string&)> lookup;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<platform::NetworkFacts()> network;
  std::function<platform::InternetSettings()> internet_settings;
  // The process listing for one program (Windows: tasklist's output);
  // nothing when it could not be made.
  std::function<std::optional<std::string>(const std::string&)> listing;
  // The firewall's rules and profiles; nothing (or no function) where there
  // is no Windows firewall.
  std::function<std::optional<Result<platform::FirewallFacts>>()> firewall;
  // Whose inbound connections the firewall check looks at: this program's,
  // on the port its relay listens on.
  std::string program;
  std::uint16_t relay_port = 0;
};

// The real ones of this platform, for the relay on `relay_port`.
System system(std::uint16_t relay_port);

// The five results in order. The probe is armed around the lookup only.
std::vector<CheckResult> run_checks(DnsProbe& probe, const System& system);

}  // namespace checks
