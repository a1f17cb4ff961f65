// The UDP and IPv6 capture loops: DNS substitution and learning, the QUIC
// drop for proxied browsers, programs' UDP flows turned towards the relay
// (or dropped) by the rules, the IPv6 drop for proxied programs.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "dns.h"
#include "engine.h"
#include "engine_layers.h"
#include "log.h"
#include "packet.h"
#include "route.h"

namespace engine::layers {

namespace {


constexpr std::uint16_t kDnsPort = 53;
constexpr std::uint16_t kQuicPort = 443;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAaaa = 28;

enum class Outbound { Pass, Drop, Answer, Rewritten };

ConnectionKey flow_of(const packet::Ipv4Udp& udp) {
  // A UDP socket's events and sends name no local address: keyed without one.
  return {0, udp.src_port, udp.dst_addr, udp.dst_port};
}

// A browser's QUIC whose socket event has not come yet, or never comes (a
// socket connected before it had a port), is known by its sender; its port
// is marked for the datagrams that follow.
bool browser_quic(SharedState& state, const packet::Ipv4Udp& udp) {
  const auto owner = state.udp_owners.owner_of(flow_of(udp));
  if (!owner || route::is_own(state, *owner)) return false;
  const auto program = state.processes.process_of(*owner);
  if (!program) return false;
  const bool browser = state.with_config(
      [&](const Config& c) { return c.route_browsers && route::listed(program->name, c.browser_processes); });
  if (browser) state.mark_quic(udp.src_port);
  return browser;
}

// A program's datagram S:p -> D:q of a flow in the UDP table goes to the
// relay as D:p -> S:relay; the relay's answer S:relay -> D:p goes back as
// D:q -> S:p. A new flow (or a port now sending elsewhere) is decided first.
Outbound route_flow(SharedState& state, std::span<std::uint8_t> bytes, const packet::Ipv4Udp& udp,
                    std::uint16_t relay_port) {
  if (!packet::is_whole_ipv4(bytes)) return Outbound::Pass;
  if (udp.src_port == relay_port) {
    const auto entry = state.udp_nat.get(udp.dst_port);
    if (!entry || entry->dest_addr != udp.dst_addr) return Outbound::Pass;
    state.udp_nat.touch(udp.dst_port);
    return packet::from_relay(bytes, udp, entry->dest_port) ? Outbound::Rewritten : Outbound::Pass;
  }
  auto entry = state.udp_nat.get(udp.src_port);
  const auto same_flow = [&] { return entry && entry->dest_addr == udp.dst_addr && entry->dest_port == udp.dst_port; };
  if (!same_flow()) {
    const auto owner = state.udp_owners.owner_of(flow_of(udp));
    if (!owner || !decide_udp(state, *owner, udp.src_addr, udp.src_port, udp.dst_addr, udp.dst_port))
      return Outbound::Pass;
    entry = state.udp_nat.get(udp.src_port);
    if (!same_flow()) return Outbound::Pass;
  }
  if (entry->verdict == NatVerdict::Block) return Outbound::Drop;
  state.udp_nat.touch(udp.src_port);
  return packet::to_relay(bytes, udp, relay_port) ? Outbound::Rewritten : Outbound::Pass;
}

// The DNS answer the program gives itself for a query whose name a `proxy`
// rule sends through the relay; empty when the query is to go on to the
// server.
std::vector<std::uint8_t> substituted_answer(SharedState& state, std::span<const std::uint8_t> message) {
  const auto query = dns::parse_query(message);
  if (!query) return {};
  if (!route::proxied_by_rule(state, RuleQuery{std::string_view(), std::string_view(), query->name, 0, std::nullopt}))
    return {};
  if (query->qtype == kTypeA) return dns::build_a_answer(message, *query, state.substitutes.assign(query->name));
  if (query->qtype == kTypeAaaa) return dns::build_empty_answer(message, *query);
  return {};
}

// While the system check's probe is armed, every outgoing query's name goes
// to it, whether interception is enabled or not.
void observe_query(SharedState& state, std::span<const std::uint8_t> bytes) {
  if (!state.dns_probe.armed()) return;
  const auto udp = packet::parse_ipv4_udp(bytes);
  if (!udp || udp->dst_port != kDnsPort) return;
  const auto message = packet::udp_payload(bytes, *udp);
  if (!message) return;
  if (const auto query = dns::parse_query(*message)) state.dns_probe.observe(query->name);
}

// One outgoing datagram: dropped (QUIC, a blocked flow), answered here
// (`reply` filled), rewritten towards or from the relay (`route_udp`: the
// handle sees every datagram), or passed on.
Outbound handle_outbound(SharedState& state, std::span<std::uint8_t> bytes, std::vector<std::uint8_t>& reply,
                         std::uint16_t relay_port, bool route_udp) {
  const auto udp = packet::parse_ipv4_udp(bytes);
  if (!udp || !state.interception_enabled()) return Outbound::Pass;

  if (udp->dst_port == kQuicPort) {
    const bool block = state.with_config([](const Config& c) { return c.block_quic_for_proxied; });
    if (block && (state.quic_marked(udp->src_port) || dns::is_substitute(udp->dst_addr) || browser_quic(state, *udp)))
      return Outbound::Drop;
  }

  if (udp->dst_port == kDnsPort && state.with_config([](const Config& c) { return c.route_browsers; })) {
    const auto message = packet::udp_payload(bytes, *udp);
    if (!message) return Outbound::Pass;
    const auto answer = substituted_answer(state, *message);
    if (answer.empty()) return Outbound::Pass;
    reply = packet::dns_reply(bytes, *udp, answer);
    if (!reply.empty()) return Outbound::Answer;
  }
  if (route_udp && udp->dst_port != kDnsPort && state.with_config([](const Config& c) { return c.udp_through_tunnel; }))
    return route_flow(state, bytes, *udp, relay_port);
  return Outbound::Pass;
}

// Every IPv4 address of a real DNS answer is remembered with the asked name.
void learn_answers(SharedState& state, std::span<const std::uint8_t> bytes) {
  const auto udp = packet::parse_ipv4_udp(bytes);
  if (!udp) return;
  const auto message = packet::udp_payload(bytes, *udp);
  if (!message) return;
  for (auto& pair : dns::parse_answers(*message)) state.learned_names.learn(pair.addr, std::move(pair.name));
}

}  // namespace

void udp_loop(Context context, std::uint16_t relay_port, bool route_udp) {
  SharedState& state = *context.state;
  std::vector<std::uint8_t> buffer(kPacketBuffer);
  std::vector<std::uint8_t> reply;
  DivertAddress addr{};
  Receiver receiver(context, "перехват UDP", "");
  while (const auto length = receiver.next(buffer, addr)) {
    const std::span<std::uint8_t> bytes(buffer.data(), *length);

    if (!addr.outbound) {
      learn_answers(state, bytes);
      if (auto sent = windivert::send(context.handle, bytes, addr); !sent)
        log_line(fmt::format("перехват DNS, пропуск ответа: {}", sent.error()));
      continue;
    }
    observe_query(state, bytes);
    switch (handle_outbound(state, bytes, reply, relay_port, route_udp)) {
      case Outbound::Drop:
        break;
      case Outbound::Rewritten:
        state.count_rewritten_packet();
        prepare_for_injection(bytes, addr);
        if (auto sent = windivert::send(context.handle, bytes, addr); !sent)
          log_line(fmt::format("перехват UDP, отправка: {}", sent.error()));
        break;
      case Outbound::Answer: {
        // The query goes no further: the client gets its answer from here.
        prepare_for_injection(reply, addr);
        if (auto sent = windivert::send(context.handle, reply, addr); !sent)
          log_line(fmt::format("перехват DNS, ответ: {}", sent.error()));
        break;
      }
      case Outbound::Pass:
        if (auto sent = windivert::send(context.handle, bytes, addr); !sent)
          log_line(fmt::format("перехват UDP, пропуск: {}", sent.error()));
        break;
    }
  }
}

void ipv6_loop(Context context) {
  SharedState& state = *context.state;
  std::vector<std::uint8_t> buffer(kPacketBuffer);
  DivertAddress addr{};
  Receiver receiver(context, "слой IPv6", "слой IPv6 закрыт драйвером");
  while (const auto length = receiver.next(buffer, addr)) {
    const std::span<std::uint8_t> bytes(buffer.data(), *length);
    if (state.interception_enabled()) {
      const auto port = packet::ipv6_tcp_source_port(bytes);
      if (port && state.ipv6_marked(*port)) {
        // No answer at all: the program's stack falls back to IPv4.
        log_line("попытка выйти по IPv6 отклонена, ожидается переход на IPv4");
        continue;
      }
    }
    if (auto sent = windivert::send(context.handle, bytes, addr); !sent)
      log_line(fmt::format("слой IPv6, пропуск: {}", sent.error()));
  }
}

}  // namespace engine::layers
