// The relay's UDP side: flows instead of connections, otherwise the TCP
// side's road (table entry, route, place, leg, journal record).

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "dns.h"
#include "ipv4.h"
#include "live.h"
#include "log.h"
#include "platform/socket_tuning.h"
#include "relay.h"
#include "route.h"
#include "socks5.h"
#include "state.h"
#include "udp_leg.h"

namespace relay {

namespace {

using asio_udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using route::Route;

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kOpenLimit = std::chrono::seconds(15);
constexpr std::size_t kDatagramBuffer = 65536;
constexpr Clock::duration kReceiveRetryPause = std::chrono::milliseconds(50);
constexpr int kReceivesAtOnce = 32;
// The table entry's last sight needs no finer grain than this: it ages in
// minutes, and refreshing it takes the table's lock.
constexpr Clock::duration kTouchEvery = std::chrono::seconds(1);

struct Flow {
  Flow(const asio::any_io_executor& executor, asio_udp::endpoint from, NatEntry e)
      : program(std::move(from)), entry(std::move(e)), wake(executor, Clock::time_point::max()),
        idle(executor) {}

  asio_udp::endpoint program;
  NatEntry entry;
  route::Decision decision;
  std::unique_ptr<udp::Leg> leg;
  net::Target target;
  udp::Datagrams queue;    // waiting for the leg, in order
  udp::Datagrams sending;  // handed to the leg, which is sending them
  asio::steady_timer wake;  // cancelled when the queue gets a datagram or the flow ends
  asio::steady_timer idle;
  Clock::time_point last_seen = Clock::now();
  Clock::time_point touched;  // when the table entry was last told
  std::uint64_t up = 0;    // program to far side, payload bytes
  std::uint64_t down = 0;  // far side to program
  Outcome outcome = Outcome::Failed;
  std::optional<std::string> error;
  bool accepting = false;  // datagrams are queued (an open or working leg)
  bool ended = false;
  budget::Place place;
  live::Table::Entry listed;  // shown in the window's "Сейчас" while its leg works
};

// The far side this flow's datagrams go to: the real address, or the name
// behind a substitute address (which no one outside knows).
net::Target outbound_target(const NatEntry& entry) {
  if (entry.host) return net::Target::name(*entry.host, entry.dest_port);
  return net::Target::address(ipv4::to_host(entry.dest_addr), entry.dest_port);
}

Result<net::Target> direct_target(const NatEntry& entry) {
  if (!dns::is_substitute(entry.dest_addr))
    return net::Target::address(ipv4::to_host(entry.dest_addr), entry.dest_port);
  if (!entry.host) return fail("адрес фиктивный, а имя домена потеряно — повторите запрос");
  return net::Target::name(*entry.host, entry.dest_port);
}

std::string flow_text(const asio_udp::endpoint& from) {
  return fmt::format("{}:{}", from.address().to_string(), from.port());
}

class UdpRelay : public std::enable_shared_from_this<UdpRelay> {
 public:
  UdpRelay(asio::any_io_executor strand, std::shared_ptr<SharedState> state, asio_udp::socket socket,
           UdpOptions options)
      : strand_(std::move(strand)), state_(std::move(state)), socket_(std::move(socket)), options_(options) {}
  // The last flow has let go of it, after serve() ended.
  ~UdpRelay() { gone_.set_value(); }

  std::future<void> gone() { return gone_.get_future(); }

  void stop() {
    asio::post(strand_, [self = shared_from_this()] {
      std::error_code ignored;
      self->socket_.close(ignored);
    });
  }

  asio::awaitable<void> serve() {
    auto self = shared_from_this();
    std::error_code ignored;
    // Answers are sent at once; a full send buffer drops one, as UDP may.
    socket_.non_blocking(true, ignored);
    std::vector<std::uint8_t> buffer(kDatagramBuffer);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
      asio_udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), from, use_tuple);
      if (ec == asio::error::operation_aborted || !socket_.is_open()) break;
      if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) continue;  // ICMP echoes
      if (ec) {
        if (budget::is_shortage(ec)) budget::note_shortage();
        pause.expires_after(kReceiveRetryPause);
        co_await pause.async_wait(use_tuple);
        continue;
      }
      take(from, std::span<const std::uint8_t>(buffer.data(), n));
      // What else is waiting is taken with direct calls, a bounded number
      // at a time so that the flows get their turn.
      for (int more = 0; more < kReceivesAtOnce; ++more) {
        const std::size_t got = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
        if (ec) break;
        take(from, std::span<const std::uint8_t>(buffer.data(), got));
      }
    }
    for (auto& [key, flow] : flows_) end(*flow, std::nullopt);
  }

 private:
  void take(const asio_udp::endpoint& from, std::span<const std::uint8_t> payload) {
    auto it = flows_.find(from);
    if (it == flows_.end()) {
      auto flow = start_flow(from);
      if (!flow) {
        state_->count_dropped_datagram();
        return;
      }
      it = flows_.emplace(from, std::move(flow)).first;
    }
    Flow& flow = *it->second;
    seen(flow);
    if (!flow.accepting) return;  // blocked or failed: dropped until the flow ages out
    // Straight to the leg when nothing is waiting before it and its socket
    // has room: no copy, no wake-up of the send loop.
    if (flow.leg && flow.queue.empty() && flow.sending.empty()) {
      udp::Sent sent;
      if (flow.leg->send_now(flow.target, payload, sent)) {
        count_up(flow, sent);
        return;
      }
    }
    if (flow.queue.size() + flow.sending.size() >= options_.queue_limit) {
      state_->count_dropped_datagram();
      return;
    }
    flow.queue.push(payload);
    if (flow.queue.size() == 1) flow.wake.cancel();
  }

  // A datagram either way keeps the flow, and its table entry, alive.
  void seen(Flow& flow) {
    flow.last_seen = Clock::now();
    if (flow.last_seen - flow.touched < kTouchEvery) return;
    flow.touched = flow.last_seen;
    state_->udp_nat.touch(flow.program.port());
  }

  void count_up(Flow& flow, const udp::Sent& sent) {
    flow.up += sent.bytes;
    if (flow.listed.get() && sent.bytes) flow.listed->add_up(sent.bytes);
    for (std::size_t i = 0; i < sent.dropped; ++i) state_->count_dropped_datagram();
  }

  // A new flow for a datagram whose table entry is found and names this
  // sender's address, as the reflection writes it.
  std::shared_ptr<Flow> start_flow(const asio_udp::endpoint& from) {
    if (!from.address().is_v4()) return nullptr;
    auto entry = state_->udp_nat.get(from.port());
    if (!entry || ipv4::to_host(entry->dest_addr) != from.address().to_v4().to_uint()) return nullptr;
    auto flow = std::make_shared<Flow>(strand_, from, std::move(*entry));
    flow->decision = route::decide(*state_, flow->entry, flow->entry.host);
    flow->accepting = flow->decision.route != Route::Blocked;
    asio::co_spawn(strand_, run(flow), asio::detached);
    return flow;
  }

  asio::awaitable<void> run(std::shared_ptr<Flow> flow) {
    auto self = shared_from_this();
    Flow& f = *flow;
    if (f.decision.route == Route::Blocked) {
      f.outcome = Outcome::Blocked;
    } else if (auto admission = state_->connections.enter(); !admission.place) {
      f.accepting = false;
      f.error = fmt::format("достигнут предел одновременных соединений ({}), поток отклонён",
                            state_->connections.ceiling());
    } else {
      f.place = std::move(admission.place);
      co_await open(f);
      // Idle counts from the leg's readiness: a slow association (up to the
      // open limit) must not age the flow out before its first datagram left.
      f.last_seen = std::max(f.last_seen, Clock::now());
    }
    if (f.leg) {
      list(flow);
      // The loops hold the flow, and with it the leg, until they have ended.
      asio::co_spawn(strand_, send_loop(flow), asio::detached);
      asio::co_spawn(strand_, receive_loop(flow), asio::detached);
    } else {
      f.accepting = false;
      f.queue.clear();
    }
    co_await watch_idle(f);
    finish(flow);
  }

  // Lists the flow for the window; its "Закрыть" ends the flow on the strand.
  void list(const std::shared_ptr<Flow>& flow) {
    Flow& f = *flow;
    f.listed = state_->live.open(
        live::Description{f.entry.process, destination_text(f.entry, f.entry.host), f.decision.label, f.outcome, true},
        [strand = strand_, self = weak_from_this(), weak = std::weak_ptr(flow)] {
          asio::post(strand, [self, weak] {
            const auto relay = self.lock();
            const auto flow = weak.lock();
            if (!relay || !flow || flow->ended) return;
            relay->end(*flow, std::nullopt);
            flow->error = "закрыто в окне программы";
          });
        });
  }

  // The leg for the flow's route; on failure the flow drops its datagrams
  // until it ages out, and its record says why.
  asio::awaitable<void> open(Flow& f) {
    udp::Opening opening = udp::OpenFailure{};
    if (f.decision.route == Route::Direct) {
      auto target = direct_target(f.entry);
      if (!target) {
        f.error = target.error();
        co_return;
      }
      f.target = *target;
      opening = co_await bounded(udp::open_direct(f.target), f.target);
    } else {
      f.target = outbound_target(f.entry);
      opening = co_await open_outbound(f);
    }
    if (f.ended) co_return;
    if (auto* failure = std::get_if<udp::OpenFailure>(&opening)) {
      if (f.outcome != Outcome::Blocked) {
        f.error = failure->text;
        log_line(fmt::format("поток UDP {}: {}", flow_text(f.program), failure->text));
      }
      co_return;
    }
    f.leg = std::move(std::get<std::unique_ptr<udp::Leg>>(opening));
    f.outcome = f.decision.route == Route::Direct ? Outcome::Direct : Outcome::Proxy;
  }

  // Wrapped, since a variant on the left of `||` would be flattened into its result.
  struct Wrapped {
    udp::Opening opening = udp::OpenFailure{};
  };
  static asio::awaitable<Wrapped> wrap(asio::awaitable<udp::Opening> op) {
    // Not in one expression: GCC 12 destroys a co_await result that
    // initializes an aggregate twice.
    udp::Opening opening = co_await std::move(op);
    Wrapped wrapped;
    wrapped.opening = std::move(opening);
    co_return std::move(wrapped);
  }

  asio::awaitable<udp::Opening> bounded(asio::awaitable<udp::Opening> op, const net::Target& target) {
    auto opened = co_await net::within(wrap(std::move(op)), kOpenLimit);
    if (!opened) co_return udp::OpenFailure{fmt::format("{}: нет ответа за {}с", target.text(), kOpenLimit.count())};
    co_return std::move(opened->opening);
  }

  // The outbound with the TCP side's fallback; an outbound that carries no
  // UDP is remembered for the session, and once every outbound tried
  // refused, the flow goes as "Если узел недоступен" says.
  asio::awaitable<udp::Opening> open_outbound(Flow& f) {
    const auto [configured, trojan_configured, on_down] = state_->with_config([](const Config& c) {
      return std::tuple{c.outbound, !c.trojan.server.empty() && !c.trojan.password.empty(), c.on_proxy_down};
    });
    const std::uint8_t rule_outbound = f.decision.rule_outbound;
    const OutboundKind first = rule_outbound != kNoOutbound ? static_cast<OutboundKind>(rule_outbound) : configured;
    std::vector<OutboundKind> kinds{first};
    if (auto second = fallback_kind(first, configured, rule_outbound, trojan_configured)) kinds.push_back(*second);

    std::vector<std::string> errors;
    bool all_refused = true;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      const OutboundKind kind = kinds[i];
      const std::string where = outbound_key(kind);
      if (refusing_.contains(where)) continue;
      auto opening = co_await bounded(udp::open_leg(*state_, kind, f.target), f.target);
      if (f.ended) co_return opening;
      auto* failure = std::get_if<udp::OpenFailure>(&opening);
      if (!failure) co_return opening;
      if (failure->udp_refused) {
        // A refusal for one port is met again, at no cost, by each flow there; said once.
        const std::string refused =
            failure->refused_port == 0 ? where : fmt::format("{} для порта {}", where, failure->refused_port);
        if (refusing_.insert(refused).second)
          log_line(fmt::format("{} {} не передаёт UDP ({}): до перезапуска потоки UDP через него {}",
                               route::display_name(kind), refused, failure->text,
                               on_down == OnProxyDown::direct ? "идут напрямую" : "блокируются"));
        continue;
      }
      all_refused = false;
      errors.push_back(fmt::format("{}: {}", route::display_name(kind), failure->text));
      if (i + 1 < kinds.size())
        log_line(fmt::format("поток UDP {}: {} не сработал ({}), пробуем {}", f.target.text(), route::display_name(kind),
                             failure->text, route::display_name(kinds[i + 1])));
    }
    if (!all_refused) {
      std::string text;
      for (const auto& e : errors) text += (text.empty() ? "" : "; ") + e;
      co_return udp::OpenFailure{std::move(text)};
    }
    if (on_down == OnProxyDown::block) {
      f.outcome = Outcome::Blocked;
      co_return udp::OpenFailure{"выход не передаёт UDP"};
    }
    f.decision.route = Route::Direct;
    auto target = direct_target(f.entry);
    if (!target) co_return udp::OpenFailure{target.error()};
    f.target = *target;
    // Through a local: GCC 12 destroys the result of `co_return co_await` twice.
    udp::Opening opened = co_await bounded(udp::open_direct(f.target), f.target);
    co_return std::move(opened);
  }

  // Which outbound, and where: a remembered refusal holds for that server only.
  std::string outbound_key(OutboundKind kind) const {
    switch (kind) {
      case OutboundKind::socks5: {
        const ProxyServer proxy = state_->proxy_server();
        return socks5::server_text(proxy.host, proxy.port);
      }
      case OutboundKind::trojan: {
        const auto [server, port] = state_->with_config([](const Config& c) { return std::pair{c.trojan.server, c.trojan.port}; });
        return socks5::server_text(server, port);
      }
      case OutboundKind::vless:
        return "помощник xray";
    }
    return {};
  }

  asio::awaitable<void> send_loop(std::shared_ptr<Flow> flow) {
    auto self = shared_from_this();
    while (!flow->ended) {
      if (flow->queue.empty()) {
        flow->wake.expires_at(Clock::time_point::max());
        co_await flow->wake.async_wait(use_tuple);
        continue;
      }
      // All that waits goes in one call; what comes meanwhile waits for the next.
      std::swap(flow->queue, flow->sending);
      const udp::Sent sent = co_await flow->leg->send(flow->target, flow->sending);
      flow->sending.clear();
      count_up(*flow, sent);
    }
  }

  asio::awaitable<void> receive_loop(std::shared_ptr<Flow> flow) {
    auto self = shared_from_this();
    while (!flow->ended) {
      udp::Leg* leg = flow->leg.get();
      Result<udp::Datagram> got = co_await leg->receive();
      if (!got) {
        end(*flow, flow->ended ? std::nullopt : std::optional(got.error()));
        co_return;
      }
      seen(*flow);
      const std::span<const std::uint8_t> payload = got->payload;
      std::error_code ec;
      socket_.send_to(asio::buffer(payload.data(), payload.size()), flow->program, 0, ec);
      if (ec)
        state_->count_dropped_datagram();
      else {
        flow->down += payload.size();
        if (flow->listed.get()) flow->listed->add_down(payload.size());
      }
    }
  }

  asio::awaitable<void> watch_idle(Flow& f) {
    while (!f.ended) {
      const auto until = f.last_seen + options_.idle_limit;
      if (Clock::now() >= until) {
        end(f, std::nullopt);
        co_return;
      }
      f.idle.expires_at(until);
      co_await f.idle.async_wait(use_tuple);
    }
  }

  void end(Flow& f, std::optional<std::string> error) {
    if (f.ended) return;
    f.ended = true;
    if (error) {
      f.error = std::move(error);
      f.outcome = Outcome::Failed;
    }
    f.accepting = false;
    if (f.leg) f.leg->close();
    f.wake.cancel();
    f.idle.cancel();
  }

  void finish(const std::shared_ptr<Flow>& flow) {
    if (auto it = flows_.find(flow->program); it != flows_.end() && it->second == flow) flows_.erase(it);
    flow->place = budget::Place();
    flow->listed = live::Table::Entry();
    state_->record_connection(flow->entry, flow->entry.host, flow->decision.label, flow->outcome, flow->up,
                              flow->down, flow->error, true);
  }

  asio::any_io_executor strand_;
  std::shared_ptr<SharedState> state_;
  asio_udp::socket socket_;
  UdpOptions options_;
  std::map<asio_udp::endpoint, std::shared_ptr<Flow>> flows_;
  std::set<std::string> refusing_;
  std::promise<void> gone_;
};

}  // namespace

Result<net::udp::socket> bind_udp(const asio::any_io_executor& executor, std::uint16_t port) {
  asio_udp::socket socket(executor);
  const asio_udp::endpoint local(asio::ip::address_v4::any(), port);
  std::error_code ec;
  socket.open(local.protocol(), ec);
  if (!ec) platform::keep_from_children(static_cast<platform::NativeSocket>(socket.native_handle()));
  if (!ec) platform::claim_port_alone(static_cast<platform::NativeSocket>(socket.native_handle()));
  if (!ec) socket.bind(local, ec);
  if (ec) return fail(fmt::format("не удалось занять порт UDP {}: {}", port, ec.message()));
  return socket;
}

UdpService serve_udp(std::shared_ptr<SharedState> state, net::udp::socket socket, UdpOptions options) {
  // One strand for the socket and every flow: the flow table needs no lock.
  const asio::any_io_executor strand = asio::make_strand(socket.get_executor());
  auto relay = std::make_shared<UdpRelay>(strand, std::move(state), std::move(socket), options);
  UdpService service{[weak = std::weak_ptr(relay)] {
                       if (const auto relay = weak.lock()) relay->stop();
                     },
                     relay->gone()};
  asio::co_spawn(strand, [relay]() { return relay->serve(); }, asio::detached);
  return service;
}

}  // namespace relay
