// The kernel tables, resolv.conf and a DNS server's reply as the system
// checks read them: any bytes, nothing read past them, and only what the text
// spells out taken from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  platform::NetworkFacts facts;
  for (const char* name : {"eth0", "wlan0", "wg0"}) {
    platform::AdapterInfo a;
    a.friendly_name = name;
    a.index = static_cast<std::uint32_t>(facts.adapters.size() + 1);
    a.up = true;
    facts.adapters.push_back(a);
  }
  facts.route_table = text;
  facts.ipv6_table = text;
  facts.resolver_conf = text;
  checks::apply_kernel_tables(facts);
  if (facts.best_index && (*facts.best_index < 1 || *facts.best_index > 3)) std::abort();
  for (const auto& a : facts.adapters)
    if (!a.ipv6_addresses.empty() && text.find(a.friendly_name) == std::string::npos) std::abort();
  for (const auto& a : facts.adapters)
    if ((a.dns_ipv4 || a.dns_ipv6) && text.find("nameserver") == std::string::npos) std::abort();
  checks::ipv6_only_dns(checks::adapter_records(facts));

  const auto server = checks::nameserver_of(text);
  if (server && text.find("nameserver") == std::string::npos) std::abort();
  const auto outcome = checks::lookup_outcome(text, 0x1234);
  if (outcome != platform::LookupOutcome::Failed && size < 12) std::abort();
  return 0;
}
