#pragma once
// Host sniffing: the site name in the first bytes a program sends, from the
// server name of a TLS ClientHello or the Host header of a plain HTTP request.

#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace sni {

struct NeedMore {};  // the answer may come with more bytes
struct NoHost {};    // not a request we understand, or no usable name
struct Host {
  std::string name;  // never empty; ASCII letters in lower case
};
using Answer = std::variant<NeedMore, NoHost, Host>;

// Looks at the bytes received so far, from the first byte of the stream.
// Pure; never reads past the end.
Answer parse(std::span<const std::uint8_t> bytes);

}  // namespace sni
