#pragma once
// The proxy's reply to a SOCKS5 CONNECT request, read a piece at a time. Kept
// apart from the client so that it builds without the network run time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

namespace socks5 {

// Address types, in requests and replies alike.
constexpr std::uint8_t kAddressIpv4 = 1;
constexpr std::uint8_t kAddressName = 3;
constexpr std::uint8_t kAddressIpv6 = 4;

struct ReplyNeed {
  std::size_t total;  // read until this many bytes are there
};
struct ReplyDone {
  std::size_t length;  // the whole reply, bound address included
};
struct ReplyRefused {
  std::uint8_t code;  // non-zero reply code
};
struct ReplyBadAddressType {
  std::uint8_t type;
};
using ReplyStep = std::variant<ReplyNeed, ReplyDone, ReplyRefused, ReplyBadAddressType>;

// Given the bytes read so far, says how many it must have in all, or what
// the reply means. Never reads past the end.
ReplyStep read_reply(std::span<const std::uint8_t> bytes);

// Russian text of a non-zero reply code.
std::string_view reply_code_text(std::uint8_t code);

}  // namespace socks5
