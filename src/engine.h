#pragma once
// The interception engine: four packet-driver handles, each read by a capture
// thread of its own, that turn chosen outgoing IPv4 TCP connections towards
// the local relay by rewriting their packets in flight.
//
// - SOCKET ("socket-layer"): connect events tell which program opens which
//   connection; the redirect decision fills the interception table, and
//   ports are marked for the QUIC and IPv6 drops.
// - NETWORK ("network-layer"): every outgoing IPv4 TCP packet. A client
//   packet S:p -> D:q of a table entry goes to the relay as D:p -> S:relay;
//   the relay's reply S:relay -> D:p goes back to the client as D:q -> S:p.
//   Blocked connections are dropped; unredirected SYNs feed the suggestions.
// - UDP ("udp-layer"): DNS queries of proxied names are answered with
//   substitute addresses, real answers are learned, QUIC of proxied browsers
//   is dropped. With "UDP через туннель" on at start it sees every outgoing
//   datagram: a program's flow that the rules send through the outbound goes
//   into the UDP table and is reflected to the relay's UDP socket (same port
//   number as its TCP one) as TCP packets are; a blocked flow is dropped; a
//   direct one passes as it came.
// - IPv6 ("ipv6-layer"): IPv6 SYNs from marked ports are dropped so that the
//   program falls back to IPv4.
//
// While the shared interception-enabled flag is off every layer passes what
// it sees on unchanged (DNS answers are still learned).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "result.h"
#include "state.h"
#include "windivert.h"

namespace engine {

// Handle parameters, in the order SOCKET, NETWORK, UDP, IPv6.
inline constexpr std::int16_t kPrioritySocket = 1000;
inline constexpr std::int16_t kPriorityNetwork = 900;
inline constexpr std::int16_t kPriorityUdp = 800;
inline constexpr std::int16_t kPriorityIpv6 = 700;
inline constexpr std::uint64_t kQueueLength = 8192;       // packets
inline constexpr std::uint64_t kQueueTime = 2000;         // milliseconds
inline constexpr std::uint64_t kQueueSize = 16777216;     // bytes
inline constexpr std::size_t kPacketBuffer = 65535;

// The running engine, owned by the program's entry. Move-only. Destroying a
// running one stops it first.
class Interceptor {
 public:
  Interceptor() = default;
  Interceptor(Interceptor&& other) noexcept = default;
  Interceptor& operator=(Interceptor&& other) noexcept;
  ~Interceptor();

  // True from a successful start until stop.
  bool running() const;

  struct Handles;  // the four handles, SOCKET, NETWORK, UDP, IPv6, shared with the threads

 private:
  friend Result<Interceptor> start(std::shared_ptr<SharedState> state, std::uint16_t relay_port);
  friend void stop(Interceptor& interceptor);

  std::shared_ptr<Handles> handles_;
  std::array<std::thread, 4> threads_;              // in the same order
  std::shared_ptr<std::atomic<bool>> stop_;         // shared with the threads
};

// Opens the four handles (queue 8192 packets, 2 s, 16 MiB each) and starts
// the four threads; the relay listens on `relay_port`. Needs a successful
// windivert::load. On failure nothing is left open or running, and the
// message names the layer or thread ("слой NETWORK: ...").
Result<Interceptor> start(std::shared_ptr<SharedState> state, std::uint16_t relay_port);

// A layer whose loop fails (an exception, or receive errors that go on) logs
// why and shuts every handle down and lets it go, so that the driver passes
// traffic past the program; the engine stays "running" until stop.

// Shuts the four handles down, joins the threads and lets the handles go.
// Does nothing for an engine that is not running.
void stop(Interceptor& interceptor);

// The redirect decision for one new IPv4 TCP connection of process `pid`:
// true when an entry (Redirect, AwaitHost or Block) was stored in the
// interception table under `client_port`. Addresses in network byte order,
// ports in host order. Never for the program itself or its helper, nor for a
// local or special destination (substitute addresses aside).
bool decide_redirect(SharedState& state, std::uint32_t pid, std::uint32_t client_addr, std::uint16_t client_port,
                     std::uint32_t dest_addr, std::uint16_t dest_port);

// The decision for one new IPv4 UDP flow of process `pid`: true when an
// entry (Redirect or Block) was stored in the UDP table under `client_port`;
// false for a flow that goes directly (nothing stored). As decide_redirect
// otherwise; the site name is the substitute address's, else a name the DNS
// answers taught; no flow waits for a name (UDP carries none to read).
bool decide_udp(SharedState& state, std::uint32_t pid, std::uint32_t client_addr, std::uint16_t client_port,
                std::uint32_t dest_addr, std::uint16_t dest_port);

}  // namespace engine
