#pragma once
// Socket helpers the connectors share: where a leg goes (Target), how a
// server is reached (connect) and how a socket is tuned.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

#include "result.h"

namespace net {

using tcp = asio::ip::tcp;

// Where an outgoing leg connects: a host name or an IPv4 address (host byte
// order), with a port.
struct Target {
  std::variant<std::string, std::uint32_t> host;
  std::uint16_t port = 0;

  static Target name(std::string host, std::uint16_t port) { return {std::move(host), port}; }
  static Target address(std::uint32_t addr, std::uint16_t port) { return {addr, port}; }
  bool is_name() const { return host.index() == 0; }
  // "name:port" or "a.b.c.d:port".
  std::string text() const;
};

// Dotted text of an IPv4 address given in host byte order.
std::string dotted(std::uint32_t addr);

// An outgoing leg: plain TCP or TLS over TCP (the Trojan tunnel).
using TlsStream = asio::ssl::stream<tcp::socket>;
using Stream = std::variant<tcp::socket, std::unique_ptr<TlsStream>>;

// Resolves `host` (off the task threads), takes its first IPv4 address (or the
// first address), and starts four attempts 0, 250, 500 and 750 ms after the
// call; the first that connects wins and is tuned.
asio::awaitable<Result<tcp::socket>> connect(std::string host, std::uint16_t port);

// No-delay on; keep-alive on, 30 s idle, 10 s between probes. Errors ignored.
void tune(tcp::socket& socket);

}  // namespace net
