#pragma once
// The four capture loops of the engine (engine.cpp, engine_udp.cpp); each
// runs on its own thread until its handle is shut down or the stop flag is set.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "state.h"
#include "windivert.h"

namespace engine::layers {

struct Context {
  std::shared_ptr<SharedState> state;
  windivert::DivertHandle handle;
  std::shared_ptr<const std::atomic<bool>> stop;
};

// A layer that cannot go on; the engine then lets every handle go, so that
// traffic flows past the program (see engine.cpp).
struct LayerFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The receive step every loop starts with. A receive error is logged once
// for a run of errors in a row (the run's length when a packet ends it);
// after the first, each error waits a little longer, up to 10 ms, so a
// failing driver is not spun on; 100 in a row fail the layer.
class Receiver {
 public:
  static constexpr int kErrorsBeforeFailure = 100;
  static constexpr std::chrono::milliseconds kLongestPause{10};

  // `layer` prefixes the error lines ("слой NETWORK"); `closed_line` is
  // logged when the driver closes the handle (nothing when empty).
  Receiver(const Context& context, std::string_view layer, std::string_view closed_line);

  // The next packet's length (for the socket layer, an event: 0), or nothing
  // when the loop is to end: the handle was closed or the stop flag is set.
  // Throws LayerFailure when the errors go on.
  std::optional<std::size_t> next(std::span<std::uint8_t> buffer, DivertAddress& addr);

 private:
  const Context& context_;
  std::string_view layer_;
  std::string_view closed_line_;
  int errors_in_row_ = 0;
};

void socket_loop(Context context);
void network_loop(Context context, std::uint16_t relay_port);
// `route_udp`: the handle was opened on every outgoing datagram
// (windivert::kFilterUdpAll), so programs' UDP flows are decided there.
void udp_loop(Context context, std::uint16_t relay_port, bool route_udp);
void ipv6_loop(Context context);

// Marks the address record of a rewritten or made-up packet as inbound with
// every checksum to be computed again, and has them computed.
void prepare_for_injection(std::span<std::uint8_t> packet, DivertAddress& addr);

}  // namespace engine::layers
