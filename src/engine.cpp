#include "engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "dns.h"
#include "ipv4.h"
#include "engine_layers.h"
#include "log.h"
#include "packet.h"
#include "platform/socket_owner.h"
#include "platform/thread_name.h"
#include "route.h"

namespace engine {

namespace {

using windivert::RecvOutcome;

constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::uint16_t kHttps = 443;

// The four handles in the order they are opened, started and stopped.
struct LayerSetup {
  std::string_view filter;
  windivert::Layer layer;
  std::int16_t priority;
  std::uint64_t flags;
  std::string_view open_prefix;  // before the binding's message when open fails
  std::string_view thread_name;
};

constexpr std::size_t kUdpLayer = 2;

constexpr LayerSetup kLayers[4] = {
    {windivert::kFilterSocket, windivert::Layer::Socket, kPrioritySocket,
     windivert::kFlagSniff | windivert::kFlagRecvOnly, "слой SOCKET", "socket-layer"},
    {windivert::kFilterNetwork, windivert::Layer::Network, kPriorityNetwork, 0, "слой NETWORK", "network-layer"},
    {windivert::kFilterUdp, windivert::Layer::Network, kPriorityUdp, 0, "перехват UDP", "udp-layer"},
    {windivert::kFilterIpv6, windivert::Layer::Network, kPriorityIpv6, 0, "слой IPv6", "ipv6-layer"},
};

}  // namespace

// The engine's hold on the four handles, shared with the threads so that a
// failing layer can let them all go while the engine still runs.
struct Interceptor::Handles {
  std::mutex mu;
  std::array<windivert::DivertHandle, 4> held;

  // Sets the stop flag, shuts every handle down and drops this hold on them;
  // each closes when its thread lets go of its own copy too.
  void release_all(std::atomic<bool>& stop_flag) {
    std::array<windivert::DivertHandle, 4> taken;
    {
      std::lock_guard lock(mu);
      taken.swap(held);
    }
    stop_flag.store(true);
    for (const auto& handle : taken)
      if (handle) windivert::shutdown(handle);
  }
};

namespace {

// Wakes and joins every thread and lets the handles go.
void halt(Interceptor::Handles& handles, std::array<std::thread, 4>& threads, std::atomic<bool>& stop_flag) {
  handles.release_all(stop_flag);
  for (auto& thread : threads)
    if (thread.joinable()) thread.join();
}

// --- SOCKET layer ------------------------------------------------------------

// A browser's QUIC to port 443 is marked for dropping by the UDP layer.
void on_udp_connect(SharedState& state, const DivertSocketData& event) {
  if (event.remote_port != kHttps) return;
  const auto program = state.processes.process_of(event.process_id);
  const std::string name = program ? program->name : std::string();
  const bool mark = state.with_config([&](const Config& c) {
    return c.route_browsers && c.block_quic_for_proxied && route::listed(name, c.browser_processes);
  });
  if (mark) state.mark_quic(event.local_port);
}

// An IPv6 connection of a program whose IPv4 traffic would go through the
// relay is marked, so that the IPv6 layer refuses it and the program retries
// over IPv4.
void on_ipv6_connect(SharedState& state, const DivertSocketData& event) {
  if (!state.with_config([](const Config& c) { return c.suppress_ipv6_for_proxied; })) return;
  const auto program = state.processes.process_of(event.process_id);
  if (!program) return;
  const route::Reach reach =
      state.with_config([&](const Config& c) { return route::reach_of(c, program->name, event.remote_port); });
  if (reach == route::Reach::Untouched) return;
  // Web traffic that IPv4 would send to the relay anyway is marked at once;
  // the rest only when a rule of the program's own proxies it.
  if (reach == route::Reach::ByRule &&
      !route::proxied_by_rule(state, RuleQuery{program->name, program->path, std::nullopt, 0, std::nullopt}))
    return;
  state.mark_ipv6(event.local_port);
}

void on_connect(SharedState& state, const DivertSocketData& event) {
  if (route::is_own(state, event.process_id)) return;
  if (const auto remote = windivert::mapped_ipv4(event.remote_addr, false)) {
    const std::uint32_t client = windivert::mapped_ipv4(event.local_addr, true).value_or(0);
    if (event.protocol == kProtoTcp) {
      // Kept for the owner lookup of a SYN that overtakes its event.
      state.tcp_owners.note_connect(
          {ipv4::to_network(client), event.local_port, ipv4::to_network(*remote), event.remote_port},
          event.process_id);
      decide_redirect(state, event.process_id, ipv4::to_network(client), event.local_port,
                      ipv4::to_network(*remote), event.remote_port);
    } else if (event.protocol == kProtoUdp) {
      // Kept for the owner lookup of the flow's datagrams.
      state.udp_owners.note_connect({0, event.local_port, ipv4::to_network(*remote), event.remote_port},
                                    event.process_id);
      on_udp_connect(state, event);
    }
    return;
  }
  if (event.protocol == kProtoTcp) on_ipv6_connect(state, event);
}

// --- NETWORK layer -----------------------------------------------------------

enum class Disposition { Pass, Drop, Rewritten };

ConnectionKey connection_of(const packet::Ipv4Tcp& tcp) {
  return {tcp.src_addr, tcp.src_port, tcp.dst_addr, tcp.dst_port};
}

// Failed direct connections become rule suggestions: a third unanswered SYN
// records its destination, any ACK of the client clears its attempts.
void feed_suggestions(SharedState& state, const packet::Ipv4Tcp& tcp) {
  if (packet::is_local_or_special(tcp.dst_addr)) return;
  if (tcp.syn_without_ack()) {
    if (!state.suggestions.note_syn(tcp.src_port, tcp.dst_addr, tcp.dst_port)) return;
    const std::uint32_t pid = state.tcp_owners.owner_of(connection_of(tcp)).value_or(0);
    const auto program = route::program_of(state, pid);
    if (!program) return;
    state.suggestions.record_candidate(tcp.dst_addr, tcp.dst_port, state.learned_names.name_of(tcp.dst_addr),
                                       program->name);
  } else if (tcp.has_ack()) {
    state.suggestions.note_answer(tcp.src_port);
  }
}

// Decides one outgoing packet and rewrites it in place when it is to go to or
// come from the relay.
Disposition handle_tcp(SharedState& state, std::span<std::uint8_t> bytes, std::uint16_t relay_port) {
  if (!state.interception_enabled()) return Disposition::Pass;
  const auto tcp = packet::parse_ipv4_tcp(bytes);
  if (!tcp || !packet::is_whole_ipv4(bytes)) return Disposition::Pass;

  if (tcp->src_port == relay_port) {
    const auto entry = state.nat.get(tcp->dst_port);
    if (!entry || entry->dest_addr != tcp->dst_addr) return Disposition::Pass;
    state.nat.touch(tcp->dst_port);
    return packet::from_relay(bytes, *tcp, entry->dest_port) ? Disposition::Rewritten : Disposition::Pass;
  }

  auto entry = state.nat.get(tcp->src_port);
  const bool same_destination = entry && entry->dest_addr == tcp->dst_addr && entry->dest_port == tcp->dst_port;
  if (!same_destination && tcp->syn_without_ack()) {
    // The SYN came before (or without) the connect event, or its port was
    // last used towards another destination: decide again.
    if (const auto owner = state.tcp_owners.owner_of(connection_of(*tcp))) {
      if (decide_redirect(state, *owner, tcp->src_addr, tcp->src_port, tcp->dst_addr, tcp->dst_port))
        entry = state.nat.get(tcp->src_port);
    }
  }
  if (entry && entry->dest_addr == tcp->dst_addr && entry->dest_port == tcp->dst_port) {
    if (entry->verdict == NatVerdict::Block) return Disposition::Drop;
    state.nat.touch(tcp->src_port);
    return packet::to_relay(bytes, *tcp, relay_port) ? Disposition::Rewritten : Disposition::Pass;
  }
  feed_suggestions(state, *tcp);
  return Disposition::Pass;
}

}  // namespace

// --- shared by the layers --------------------------------------------------------

namespace layers {

void prepare_for_injection(std::span<std::uint8_t> packet, DivertAddress& addr) {
  addr.outbound = 0;
  addr.ip_checksum = 0;
  addr.tcp_checksum = 0;
  addr.udp_checksum = 0;
  windivert::calc_checksums(packet, addr);
}

Receiver::Receiver(const Context& context, std::string_view layer, std::string_view closed_line)
    : context_(context), layer_(layer), closed_line_(closed_line) {}

std::optional<std::size_t> Receiver::next(std::span<std::uint8_t> buffer, DivertAddress& addr) {
  while (!context_.stop->load()) {
    const RecvOutcome got = windivert::recv(context_.handle, buffer, addr);
    if (got.kind == RecvOutcome::Closed) {
      if (!closed_line_.empty()) log_line(std::string(closed_line_));
      return std::nullopt;
    }
    if (got.kind == RecvOutcome::Packet) {
      if (errors_in_row_ > 1) log_line(fmt::format("{}: ошибок приёма подряд: {}", layer_, errors_in_row_));
      errors_in_row_ = 0;
      return got.length;
    }
    if (++errors_in_row_ >= kErrorsBeforeFailure)
      throw LayerFailure(fmt::format("приём не удаётся {} раз подряд: {}", errors_in_row_, got.error));
    if (errors_in_row_ == 1) {
      log_line(fmt::format("{}: {}", layer_, got.error));
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
          std::chrono::milliseconds(errors_in_row_ - 1), kLongestPause));
    }
  }
  return std::nullopt;
}

void socket_loop(Context context) {
  SharedState& state = *context.state;
  Receiver receiver(context, "слой SOCKET", "слой SOCKET закрыт драйвером, наблюдение прекращено");
  for (;;) {
    DivertAddress addr{};
    if (!receiver.next({}, addr)) return;
    state.count_connection_event();
    if (addr.event != windivert::kEventConnect || !state.interception_enabled()) continue;
    on_connect(state, addr.socket);
  }
}

void network_loop(Context context, std::uint16_t relay_port) {
  SharedState& state = *context.state;
  std::vector<std::uint8_t> buffer(kPacketBuffer);
  DivertAddress addr{};
  Receiver receiver(context, "слой NETWORK", "слой NETWORK закрыт драйвером, перехват прекращён");
  while (const auto length = receiver.next(buffer, addr)) {
    state.count_packet_from_driver();
    const std::span<std::uint8_t> bytes(buffer.data(), *length);
    switch (handle_tcp(state, bytes, relay_port)) {
      case Disposition::Drop:
        break;
      case Disposition::Rewritten: {
        state.count_rewritten_packet();
        prepare_for_injection(bytes, addr);
        if (auto sent = windivert::send(context.handle, bytes, addr); !sent)
          log_line(fmt::format("слой NETWORK, отправка: {}", sent.error()));
        break;
      }
      case Disposition::Pass:
        if (auto sent = windivert::send(context.handle, bytes, addr); !sent)
          log_line(fmt::format("слой NETWORK, пропуск: {}", sent.error()));
        break;
    }
  }
}

}  // namespace layers

// --- redirect decision -------------------------------------------------------------

namespace {

// What both decisions ask first: whose it is, whether the destination is a
// substitute address, how the engine reaches the program, the site name if
// one is known, and the rules' action (none while a rule waits for a name).
struct Asked {
  ProcessInfo program;
  bool substitute = false;
  route::Reach reach = route::Reach::ByRule;
  std::optional<std::string> host;
  std::optional<Action> action;
};

// Nothing for the program's own traffic, a local or special destination, or
// a program the engine leaves alone. UDP also takes names learned from real
// answers: no first bytes will ever tell it one.
std::optional<Asked> ask_rules(SharedState& state, std::uint32_t pid, std::uint32_t dest_addr,
                               std::uint16_t dest_port, bool with_learned_names) {
  auto program = route::program_of(state, pid);
  if (!program) return std::nullopt;
  Asked asked;
  asked.substitute = dns::is_substitute(dest_addr);
  if (!asked.substitute && packet::is_local_or_special(dest_addr)) return std::nullopt;
  // The configuration lock is let go before the rule set's is taken.
  asked.reach = state.with_config([&](const Config& c) { return route::reach_of(c, program->name, dest_port); });
  if (asked.reach == route::Reach::Untouched) return std::nullopt;
  if (asked.substitute)
    asked.host = state.substitutes.name_for(dest_addr);
  else if (with_learned_names)
    asked.host = state.learned_names.name_of(dest_addr);
  asked.program = std::move(*program);
  const RuleQuery query{asked.program.name, asked.program.path,
                        asked.host ? std::optional<std::string_view>(*asked.host) : std::nullopt, dest_port,
                        ipv4::to_host(dest_addr)};
  asked.action = state.with_rules([&](const RuleSet& rules) { return route::action_for(rules, query); });
  return asked;
}

NatEntry entry_for(Asked& asked, std::uint32_t pid, std::uint32_t client_addr, std::uint32_t dest_addr,
                   std::uint16_t dest_port, NatVerdict verdict) {
  NatEntry entry;
  entry.process = asked.program.name;
  entry.host = std::move(asked.host);
  entry.client_addr = client_addr;
  entry.dest_addr = dest_addr;
  entry.pid = pid;
  entry.dest_port = dest_port;
  entry.verdict = verdict;
  return entry;
}

}  // namespace

bool decide_redirect(SharedState& state, std::uint32_t pid, std::uint32_t client_addr, std::uint16_t client_port,
                     std::uint32_t dest_addr, std::uint16_t dest_port) {
  auto asked = ask_rules(state, pid, dest_addr, dest_port, false);
  if (!asked) return false;
  NatVerdict verdict = NatVerdict::Redirect;
  if (asked->action) {
    // A direct connection to a real address needs no relay; to a substitute
    // address it does, because only the relay can connect by name.
    const route::Route way = route::of_action(*asked->action);
    if (way == route::Route::Direct && !asked->substitute) return false;
    verdict = way == route::Route::Blocked ? NatVerdict::Block : NatVerdict::Redirect;
  } else {
    // A rule waits for the site name: only a sniffed connection can give it.
    if (asked->reach != route::Reach::Sniffed) return false;
    verdict = NatVerdict::AwaitHost;
  }
  NatEntry entry = entry_for(*asked, pid, client_addr, dest_addr, dest_port, verdict);
  entry.sniff = asked->reach == route::Reach::Sniffed;
  state.nat.insert(client_port, std::move(entry));
  return true;
}

bool decide_udp(SharedState& state, std::uint32_t pid, std::uint32_t client_addr, std::uint16_t client_port,
                std::uint32_t dest_addr, std::uint16_t dest_port) {
  auto asked = ask_rules(state, pid, dest_addr, dest_port, true);
  if (!asked) return false;
  // A rule that waits for a name nobody will tell lets the flow go directly,
  // as the default does; to a substitute address only the relay can reach
  // the name.
  const route::Route way = asked->action ? route::of_action(*asked->action) : route::Route::Direct;
  if (way == route::Route::Direct && !asked->substitute) return false;
  const NatVerdict verdict = way == route::Route::Blocked ? NatVerdict::Block : NatVerdict::Redirect;
  state.udp_nat.insert(client_port, entry_for(*asked, pid, client_addr, dest_addr, dest_port, verdict));
  return true;
}

// --- start and stop ----------------------------------------------------------------

Interceptor& Interceptor::operator=(Interceptor&& other) noexcept {
  if (this != &other) {
    stop(*this);
    handles_ = std::move(other.handles_);
    threads_ = std::move(other.threads_);
    stop_ = std::move(other.stop_);
  }
  return *this;
}

Interceptor::~Interceptor() { stop(*this); }

bool Interceptor::running() const { return stop_ != nullptr; }

Result<Interceptor> start(std::shared_ptr<SharedState> state, std::uint16_t relay_port) {
  // Taken once: the filter decides what the driver hands over.
  const bool route_udp = state->with_config([](const Config& c) { return c.udp_through_tunnel; });
  auto shared = std::make_shared<Interceptor::Handles>();
  auto& handles = shared->held;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    const LayerSetup& layer = kLayers[i];
    const std::string_view filter = i == kUdpLayer && route_udp ? windivert::kFilterUdpAll : layer.filter;
    auto opened = windivert::open(filter, layer.layer, layer.priority, layer.flags);
    if (!opened) return fail(fmt::format("{}: {}", layer.open_prefix, opened.error()));  // the others close here
    handles[i] = *opened;
    windivert::set_param(handles[i], windivert::Param::QueueLength, kQueueLength);
    windivert::set_param(handles[i], windivert::Param::QueueTime, kQueueTime);
    windivert::set_param(handles[i], windivert::Param::QueueSize, kQueueSize);
  }
  // The driver's kernel-side owner map, if it keeps one, is found now, before
  // the first SYN needs it.
  platform::prepare_socket_owner();

  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::array<std::thread, 4> threads;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    layers::Context context{state, handles[i], stop_flag};
    const std::string_view name = kLayers[i].thread_name;
    try {
      threads[i] = std::thread([context = std::move(context), name, i, relay_port, route_udp, shared,
                                stop_flag]() mutable {
        platform::name_current_thread(name);
        std::string failure;
        try {
          switch (i) {
            case 0: layers::socket_loop(std::move(context)); break;
            case 1: layers::network_loop(std::move(context), relay_port); break;
            case kUdpLayer: layers::udp_loop(std::move(context), relay_port, route_udp); break;
            default: layers::ipv6_loop(std::move(context)); break;
          }
        } catch (const std::exception& e) {
          failure = e.what();
        } catch (...) {
          failure = "неизвестная ошибка";
        }
        if (failure.empty()) return;
        // A driver queue nobody reads would hold the machine's traffic: every
        // handle goes, and the driver lets packets pass.
        log_line(fmt::format("{}: сбой ({}), перехват отключён, трафик идёт напрямую", kLayers[i].open_prefix,
                             failure));
        shared->release_all(*stop_flag);
      });
    } catch (const std::system_error& e) {
      // Layers already running would hold their handles with nobody to stop
      // them: they are stopped before the failure is reported.
      halt(*shared, threads, *stop_flag);
      return fail(fmt::format("не запускается поток {}: {}", name, e.code().message()));
    }
  }

  log_line(fmt::format("перехват запущен: слои SOCKET, NETWORK и UDP, приёмник на порту {}", relay_port));
  Interceptor running;
  running.handles_ = std::move(shared);
  running.threads_ = std::move(threads);
  running.stop_ = std::move(stop_flag);
  return running;
}

void stop(Interceptor& interceptor) {
  if (!interceptor.stop_) return;
  halt(*interceptor.handles_, interceptor.threads_, *interceptor.stop_);
  log_line("перехват остановлен, драйвер отпущен");
  interceptor.handles_.reset();
  interceptor.stop_.reset();
}

}  // namespace engine
