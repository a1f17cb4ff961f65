#pragma once
// SOCKS5 client (RFC 1928, CONNECT and UDP ASSOCIATE, with the user name and password
// method of RFC 1929), and the two checks that discovery and the health
// probe ask of a proxy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "net.h"
#include "result.h"
#include "socks5_reply.h"

namespace socks5 {

// User name and password; never shown in any message.
using Credentials = std::pair<std::string, std::string>;

// Opens a connection to `target` through the proxy and returns the stream
// right after the proxy's reply. A loopback proxy gets one plain connect,
// another address the staggered attempts of net::connect. A named target is
// always sent by name. No time limit of its own: the caller sets one.
asio::awaitable<Result<net::tcp::socket>> connect(net::tcp::endpoint proxy,
                                                  std::optional<Credentials> credentials,
                                                  net::Target target);

// The same through the proxy at `proxy_host` (an address written out, or a
// name resolved now, net::locate) and `proxy_port`; a name that does not
// resolve is the proxy's failure: "прокси {}:{} недоступен: имя {} не разрешилось".
asio::awaitable<Result<net::tcp::socket>> connect(std::string proxy_host, std::uint16_t proxy_port,
                                                  std::optional<Credentials> credentials, net::Target target);

// A control connection to the proxy for UDP ASSOCIATE: one plain connect to
// a loopback proxy, the staggered attempts of net::connect elsewhere.
asio::awaitable<Result<net::tcp::socket>> open_control(net::tcp::endpoint proxy);

// UDP ASSOCIATE on the control connection, for datagrams that will come from
// `client`; the proxy's relay address (its own address when it answered
// "any"). `refused` is set when the proxy answered that it does not know the
// command: it carries no UDP. No time limit of its own.
asio::awaitable<Result<net::udp::endpoint>> associate(net::tcp::socket& control,
                                                      std::optional<Credentials> credentials,
                                                      net::Target client, bool* refused);

// True when a SOCKS5 server answers a greeting there, within 6 seconds.
asio::awaitable<bool> speaks_socks5(net::tcp::endpoint address);

// True when the proxy opens a connection to `target` within 8 seconds and the
// connection stays open (or gives a byte) for the next 1.5 seconds.
asio::awaitable<bool> reaches_through(net::tcp::endpoint proxy, std::optional<Credentials> credentials,
                                      net::Target target);

// "a.b.c.d:port" or "[v6]:port".
std::string endpoint_text(const net::tcp::endpoint& endpoint);
// "host:port", an IPv6 address in brackets.
std::string server_text(std::string_view host, std::uint16_t port);

}  // namespace socks5
