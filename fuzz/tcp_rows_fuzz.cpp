// The TCP table readers on arbitrary bytes. The first byte picks the form:
// 0 the Windows owner-pid table, 1 /proc/net/tcp text, 2 /proc/net/tcp6 text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "tcptable.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const auto rows = tcptable::parse_owner_pid_table(rest);
      if (rows && 4 + rows->size() * 24 > rest.size()) std::abort();
      break;
    }
    default: {
      static const std::unordered_map<std::uint64_t, std::uint32_t> owners{
          {1, 1}, {286, 2}, {29657, 3}, {29658, 3}, {29661, 4}, {29662, 4}};
      const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
      (void)tcptable::parse_proc_net_tcp(text, owners, data[0] % 3 == 2);
      break;
    }
  }
  return 0;
}
