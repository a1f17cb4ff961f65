#pragma once
// The port of the proxy the user's system is set to use, read and never
// changed. Whether the setting is switched on is not looked at, and the host
// is not returned: discovery only wants a port to try.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/proxy_setting.h"

namespace sysproxy {

// The port of the first entry of a ProxyServer value that carries one. Entries
// are split at ";" and trimmed; the text after the last "://" and then after
// the last "=" is kept; the port is what follows the last ":", trimmed: ASCII
// digits with at most one leading "+", 0 to 65535. Takes any bytes; invalid
// UTF-8 counts as U+FFFD.
std::optional<std::uint16_t> port_of_value(std::string_view value);

// The port from the standard output of `reg query ... /v ProxyServer`: the
// first line holding "ProxyServer" (only that line), its last run of
// non-white-space characters read by port_of_value. Takes any bytes.
std::optional<std::uint16_t> port_of_reg_output(std::span<const std::uint8_t> output);

// The port of a proxy variable such as "http://user@127.0.0.1:3128/": the
// path after the address is dropped, the rest read by port_of_value.
std::optional<std::uint16_t> port_of_environment_value(std::string_view value);

// The port of a setting as the platform read it: the registry value read by
// port_of_value, or the first variable with a port.
std::optional<std::uint16_t> port_of_setting(const platform::ProxySettingText& setting);

// The system's proxy port now; every failure gives nothing.
std::optional<std::uint16_t> system_proxy_port();

}  // namespace sysproxy
