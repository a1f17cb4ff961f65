#pragma once
// The local relay: accepts the connections the engine turned towards it,
// finds their real destination, decides the route, opens the outgoing leg
// (direct, SOCKS5 proxy, Trojan tunnel, VLESS helper), copies both ways and
// files one journal record per connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "budget.h"
#include "config.h"
#include "nat.h"
#include "net.h"
#include "result.h"

class SharedState;

namespace relay {

// Binds 0.0.0.0:port and accepts until the run time stops. Returns only when
// the port cannot be bound: "не удалось занять порт {}: {}".
asio::awaitable<Result<void>> run(std::shared_ptr<SharedState> state, std::uint16_t port);

// The listening socket of `run`, for a start that must know the relay
// listens before anything is sent its way; the same message on failure.
Result<net::tcp::acceptor> listen_on(const asio::any_io_executor& executor, std::uint16_t port);

// Accepts on an acceptor that already listens, one task per connection,
// until the acceptor is closed or the run time stops. Connections beyond the
// state's ceiling are refused at once (the program sees a reset) and
// journaled as failed.
asio::awaitable<void> serve(std::shared_ptr<SharedState> state, net::tcp::acceptor acceptor);

// One accepted connection from start to journal record; its place is given
// back when it ends.
asio::awaitable<void> handle_connection(std::shared_ptr<SharedState> state, net::tcp::socket client,
                                        net::tcp::endpoint peer, budget::Place place = {});

// What an accept loop does with the connections it accepts.
struct Intake {
  budget::Gate* gate = nullptr;
  // A connection with its place, on a strand of its own.
  std::function<void(net::tcp::socket, net::tcp::endpoint, budget::Place)> take;
  // A connection already reset, with the reason (journal text); may be empty.
  std::function<void(const net::tcp::endpoint&, const std::string&)> refused;
  std::function<void(std::string_view)> log;  // log_line when empty
};

// Accepts until the acceptor is closed or the run time stops. At the gate's
// ceiling, and when the process has no descriptor left for a waiting
// connection (one spare is kept for it), a connection is reset at once,
// counted and handed to `refused`; a full gate is logged once per episode.
// Accept errors are waited out from 50 ms up to 1 s and logged once per run
// of them.
asio::awaitable<void> accept_within(net::tcp::acceptor& acceptor, Intake intake);

// One attempt through one outbound kind, within 15 seconds.
asio::awaitable<Result<net::Stream>> connect_outbound(SharedState& state, OutboundKind kind,
                                                      const net::Target& target);

// Copies both ways between two plain TCP connections until both directions
// have ended; the end of one side's stream half-closes the other. Returns the
// bytes that went from a to b and from b to a.
asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> copy_plain(net::tcp::socket& a, net::tcp::socket& b);

// On Linux, connections with plain TCP on both legs are copied by the kernel
// (splice through a pipe); off, every connection goes through the 8192-byte
// buffers. On by default; for side-by-side measurements.
void set_kernel_copy(bool on);

// --- UDP ---------------------------------------------------------------------

// The relay's UDP socket: 0.0.0.0 at the TCP side's port number. "не удалось
// занять порт UDP {}: {}" on failure.
Result<net::udp::socket> bind_udp(const asio::any_io_executor& executor, std::uint16_t port);

struct UdpOptions {
  // A flow with no datagram either way for this long is closed and journaled.
  std::chrono::steady_clock::duration idle_limit = NatTable::kUdpIdleLimit;
  // Datagrams a flow keeps while its leg opens or sends; more are dropped.
  std::size_t queue_limit = 256;
};

// Starts serving the UDP socket, on a strand of its own, until the socket is
// closed or the run time stops; returns at once. A datagram
// from (address, port P) belongs to the flow of the UDP table's entry for P;
// each flow gets its route once, a place like a connection, one outgoing leg
// (the outbound's, with the TCP side's fallback, or a plain socket), and one
// journal record when it ends. Answers go back to (address, P).
// A run that stops calls `stop`: the socket closes and every flow ends and
// is journaled; `ended` is ready once the last has been.
struct UdpService {
  std::function<void()> stop;
  std::future<void> ended;
};
UdpService serve_udp(std::shared_ptr<SharedState> state, net::udp::socket socket, UdpOptions options = {});

// The kind tried after `first` failed, if any.
std::optional<OutboundKind> fallback_kind(OutboundKind first, OutboundKind configured,
                                          std::uint8_t rule_outbound, bool trojan_configured);

}  // namespace relay
