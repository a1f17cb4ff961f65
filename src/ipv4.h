#pragma once
// IPv4 addresses as text and as numbers. Two numeric forms meet in this
// program: host order (what arithmetic and rule ranges use) and network order
// (the four bytes as they stand on the wire, copied into the integer, as the
// packet layer and the tables hold them).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ipv4 {

// Four decimal parts 0..255 without leading zeros, joined by dots, and
// nothing else: the one form every system reads alike (some readers take
// "010" for octal, some read "1.2.3" as 1.2.0.3). Host order.
std::optional<std::uint32_t> parse(std::string_view text);

// Between network and host byte order (the same swap both ways).
std::uint32_t to_host(std::uint32_t network_order);
std::uint32_t to_network(std::uint32_t host_order);

// "a.b.c.d" of an address in host order.
std::string dotted(std::uint32_t host_order);
// "a.b.c.d" of an address in network order.
std::string dotted_network(std::uint32_t network_order);

}  // namespace ipv4
