#pragma once
// The four capture loops of the engine (engine.cpp, engine_udp.cpp); each
// runs on its own thread until its handle is shut down or the stop flag is set.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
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

void socket_loop(Context context);
void network_loop(Context context, std::uint16_t relay_port);
void udp_loop(Context context);
void ipv6_loop(Context context);

// Marks the address record of a rewritten or made-up packet as inbound with
// every checksum to be computed again, and has them computed.
void prepare_for_injection(std::span<std::uint8_t> packet, DivertAddress& addr);

}  // namespace engine::layers
