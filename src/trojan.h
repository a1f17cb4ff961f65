#pragma once
// The Trojan tunnel client: TLS to our own tunnel server, one request header,
// then the target's bytes flow both ways on the TLS stream unframed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "config.h"
#include "net.h"
#include "result.h"
#include "tls_stream.h"

namespace trojan {

// The name TLS presents and checks: a DNS name (sent as the server name and
// matched against the certificate's names) or an IP address literal (no
// server name sent; the certificate must be issued for that address).
struct TlsName {
  std::string name;  // a DNS name without a trailing dot, or the address text
  bool is_address = false;
  bool operator==(const TlsName&) const = default;
};

// Reads a server setting as a TLS name; empty when it is neither a valid DNS
// name nor an IPv4 or IPv6 literal.
std::optional<TlsName> tls_name(std::string_view text);

// The request header: hex SHA-224 of the password, CRLF, CONNECT, the target
// (IPv4 or a name of at most 255 bytes), its port, CRLF. A longer name is
// refused: "имя хоста длиннее 255 байт".
// The commands of the request: a stream to the target, or UDP packets
// (udp_framing.h) to any address.
inline constexpr std::uint8_t kCommandConnect = 0x01;
inline constexpr std::uint8_t kCommandUdp = 0x03;

Result<std::vector<std::uint8_t>> request_header(std::string_view password, const net::Target& target,
                                                 std::uint8_t command = kCommandConnect);

// Connects to the tunnel server, completes TLS against the built-in trust
// anchors and sends the request header. The server's answer is not awaited:
// the stream's first bytes already belong to the target. No time limit of
// its own; the caller bounds it. Errors are texts that never hold the password.
asio::awaitable<Result<std::unique_ptr<net::TlsStream>>> connect(TrojanCfg cfg, net::Target target,
                                                                 std::uint8_t command = kCommandConnect);

}  // namespace trojan
