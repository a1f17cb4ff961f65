// Packets of any shape: filling the checksums never touches a byte outside
// the packet, and every checksum it writes then verifies as right.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "checksum.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> packet(data, data + size);
  (void)checksum::verify(packet);
  const auto written = checksum::fill(packet);
  const auto right = checksum::verify(packet);
  if ((written.ip && !right.ip) || (written.tcp && !right.tcp) || (written.udp && !right.udp)) std::abort();
  return 0;
}
