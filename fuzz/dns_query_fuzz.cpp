// parse_query on arbitrary bytes; every query it accepts must turn into
// answers that parse back to the same name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> message(data, size);
  const auto q = dns::parse_query(message);
  if (!q) return 0;
  if (q->end > size || q->name.size() > 253) std::abort();
  const std::uint32_t addr = 0x020012C6;
  const auto a = dns::build_a_answer(message, *q, addr);
  const auto e = dns::build_empty_answer(message, *q);
  if (a.size() != q->end + 16 || e.size() != q->end) std::abort();
  const auto back = dns::parse_answers(a);
  if (back.size() != 1 || back[0].name != q->name || back[0].addr != addr) std::abort();
  if (!dns::parse_answers(e).empty()) std::abort();
  return 0;
}
