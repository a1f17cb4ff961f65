#pragma once
// Socket helpers the connectors share: where a leg goes (Target), how a
// server is reached (connect) and how a socket is tuned.

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
#include <variant>
#include <vector>

#include <chrono>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "result.h"

namespace net {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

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

// The target in the SOCKS5 address form, which Trojan's request uses too:
// type 1 and four bytes, or type 3, a length byte and the name; then the
// port. The caller keeps names within 255 bytes.
void append_socks_address(std::vector<std::uint8_t>& out, const Target& target);

// An outgoing leg: plain TCP or TLS over TCP (the Trojan tunnel,
// tls_stream.h).
class TlsStream;
using Stream = std::variant<tcp::socket, std::unique_ptr<TlsStream>>;

// What a read or write did: its error and the bytes it moved.
using IoResult = std::tuple<std::error_code, std::size_t>;

// Writing to a socket whose peer is gone raises SIGPIPE on Linux for calls
// that cannot be told not to (splice, OpenSSL's write). This makes the signal
// harmless for the process, once, so that the call's error is what counts. A
// handler (not SIG_IGN), so that started programs still get the default.
// Nothing on Windows.
void ignore_broken_pipe();

// Opens `socket` for the endpoint's family, marks it as the program's own
// connection (platform::mark_own_socket) and connects it.
asio::awaitable<std::error_code> connect_marked(tcp::socket& socket, const tcp::endpoint& endpoint);

// `host` as a socket address with `port`: an IPv4 or IPv6 address written out
// is taken as it stands; a name is resolved (off the task threads) to its
// first IPv4 address, else its first. "имя {} не разрешилось" otherwise.
asio::awaitable<Result<tcp::endpoint>> locate(std::string host, std::uint16_t port);

// Locates `host`, and starts four attempts 0, 250, 500 and 750 ms after the
// call; the first that connects wins and is tuned.
asio::awaitable<Result<tcp::socket>> connect(std::string host, std::uint16_t port);

// Runs `op` with a time limit; nothing when the limit came first (the
// operation is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (std::move(op) || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  co_return std::nullopt;
}

// No-delay on; keep-alive on, 30 s idle, 10 s between probes. Errors ignored.
void tune(tcp::socket& socket);

}  // namespace net
