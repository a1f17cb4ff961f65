// Any profile text: the conversion never fails, and what it hands back keeps
// its promises (rules with a condition, proxies with an address).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "import.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const import::ImportResult result = import::parse_profile(text);
  if (result.proxy && (result.proxy->host.empty() || result.proxy->type != "socks5")) std::abort();
  for (const Rule& rule : result.rules) {
    const Match& m = rule.match;
    if (m.process.empty() && m.host.empty() && m.ip.empty() && m.port.empty()) std::abort();
    if (rule.outbound) std::abort();
  }
  for (const auto& note : result.notes)
    if (note.empty()) std::abort();
  return 0;
}
