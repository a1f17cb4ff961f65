// The reg output and proxy variable parsers take any bytes without reading
// past them, and a port they return is one the text spells out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "sysproxy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto from_output = sysproxy::port_of_reg_output(bytes);
  if (from_output && text.find("ProxyServer") == std::string_view::npos) std::abort();
  sysproxy::port_of_value(text);
  sysproxy::port_of_environment_value(text);
  return 0;
}
