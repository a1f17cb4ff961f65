#pragma once
// The outgoing leg of one relayed UDP flow: datagrams to the flow's
// destination through the outbound (SOCKS5 UDP ASSOCIATE, Trojan's UDP
// framing, the VLESS helper's SOCKS5 UDP), and the far side's answers back.
// A datagram keeps its boundaries both ways.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "config.h"
#include "net.h"
#include "result.h"

class SharedState;

namespace udp {

struct Datagram {
  net::Target peer;  // who sent it, as the outbound reports it
  std::span<const std::uint8_t> payload;  // the leg's own bytes, good until its next receive
};

// Datagrams one after another in one buffer: once the buffer has grown,
// queueing a datagram allocates nothing.
class Datagrams {
 public:
  void push(std::span<const std::uint8_t> payload);
  std::span<const std::uint8_t> operator[](std::size_t i) const;
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  void clear();

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> ends_;
};

// What became of datagrams handed to a leg.
struct Sent {
  std::uint64_t bytes = 0;  // payload bytes of the datagrams that went
  std::size_t dropped = 0;  // datagrams that did not: too large for the framing, refused, or the leg ended
};

class Leg {
 public:
  virtual ~Leg() = default;

  // Sends one datagram to `to` if that can be done without waiting, adding
  // the outcome to `sent`; false, with nothing sent, when it would have to
  // wait (the caller queues it instead).
  virtual bool send_now(const net::Target& to, std::span<const std::uint8_t> payload, Sent& sent) = 0;

  // Sends the datagrams in order, waiting where the outbound is full. A
  // datagram the outbound cannot carry is dropped and the leg stays usable.
  virtual asio::awaitable<Sent> send(const net::Target& to, const Datagrams& datagrams) = 0;

  // The next datagram from the far side; a failure once the leg has ended
  // (its control connection or tunnel closed).
  virtual asio::awaitable<Result<Datagram>> receive() = 0;

  // Ends the leg: a pending receive ends with a failure.
  virtual void close() = 0;
};

struct OpenFailure {
  std::string text;
  bool udp_refused = false;  // the outbound answered, but carries no UDP
  std::uint16_t refused_port = 0;  // with udp_refused: to this port only; 0 for all
};

using Opening = std::variant<std::unique_ptr<Leg>, OpenFailure>;

// Opens a leg through the outbound `kind` for a flow whose datagrams go to
// `target`: a UDP association with the configured SOCKS5 proxy (login when
// configured), a Trojan tunnel with the UDP command, or an association with
// the VLESS helper's SOCKS5 inbound. No time limit of its own. With the
// vision flow, VLESS refuses UDP to port 443 before asking the helper, as
// the real one would.
asio::awaitable<Opening> open_leg(SharedState& state, OutboundKind kind, net::Target target);

// A plain UDP socket of the program's own towards `target` (a name is
// resolved now, to its first IPv4 address), taking datagrams only from there.
asio::awaitable<Opening> open_direct(net::Target target);

}  // namespace udp
