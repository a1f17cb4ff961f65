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
  std::vector<std::uint8_t> payload;
};

class Leg {
 public:
  virtual ~Leg() = default;

  // Sends one datagram to `to`. A datagram the outbound cannot carry (too
  // large for its framing) fails with a text and leaves the leg usable.
  virtual asio::awaitable<Result<void>> send(const net::Target& to, std::span<const std::uint8_t> payload) = 0;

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
