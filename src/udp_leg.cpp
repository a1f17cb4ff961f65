#include "udp_leg.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "ipv4.h"
#include "links.h"
#include "platform/socket_tuning.h"
#include "socks5.h"
#include "state.h"
#include "tls_stream.h"
#include "trojan.h"
#include "udp_framing.h"

namespace udp {
namespace {

using net::tcp;
using asio_udp = asio::ip::udp;

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
// Room for the largest datagram and the largest framing in front of it.
constexpr std::size_t kReceiveBuffer = 65536 + 512;

Peer peer_of(const net::Target& target) { return Peer{target.host, target.port}; }
net::Target target_of(Peer peer) { return net::Target{std::move(peer.host), peer.port}; }

// A UDP socket of the program's own, kept from started programs.
std::error_code open_own(asio_udp::socket& socket, const asio_udp& protocol) {
  std::error_code ec;
  socket.open(protocol, ec);
  if (ec) return budget::noting_shortage(ec);
  platform::mark_own_socket(static_cast<platform::NativeSocket>(socket.native_handle()));
  platform::keep_from_children(static_cast<platform::NativeSocket>(socket.native_handle()));
  socket.non_blocking(true, ec);
  return ec;
}

// A datagram socket is tried with a direct call first and waited for through
// the run time only when the call would block: on loopback the wait costs
// several times the call (a completion posted, often a wake-up).
bool would_block(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// A port-unreachable answer to an earlier datagram, which Linux reports as
// refused and Windows as reset on the next call: nothing to end a flow for.
bool is_icmp_echo(const std::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset;
}

// Hands one datagram to the socket now: its error, or nothing when the
// socket is full and the call would block.
std::optional<std::error_code> send_at_once(asio_udp::socket& socket, asio::const_buffer datagram) {
  std::error_code ec;
  socket.send(datagram, 0, ec);
  if (would_block(ec)) return std::nullopt;
  return ec;
}

void count(Sent& sent, bool went, std::size_t payload) {
  if (went)
    sent.bytes += payload;
  else
    ++sent.dropped;
}

asio::awaitable<net::IoResult> receive_soon(asio_udp::socket& socket, asio::mutable_buffer buffer) {
  std::error_code ec;
  const std::size_t n = socket.receive(buffer, 0, ec);
  if (!would_block(ec)) co_return net::IoResult{ec, n};
  co_return co_await socket.async_receive(buffer, kNoThrow);
}

void close_quietly(auto& socket) {
  std::error_code ignored;
  socket.close(ignored);
}

// A leg that sends each datagram as a datagram of its own on a connected UDP
// socket (direct, SOCKS5): at once where the socket takes it, waiting for
// room only when it is full.
class SocketLeg : public Leg {
 public:
  asio::awaitable<Sent> send(const net::Target& to, const Datagrams& datagrams) final {
    Sent sent;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      while (!send_now(to, datagrams[i], sent)) {
        auto [ec] = co_await socket().async_wait(asio_udp::socket::wait_write, kNoThrow);
        if (ec) {
          ++sent.dropped;
          break;
        }
      }
    }
    co_return sent;
  }

 protected:
  virtual asio_udp::socket& socket() = 0;
};

// --- SOCKS5 UDP ASSOCIATE --------------------------------------------------------

// The association lives while its control connection does: the proxy ends
// it by closing that connection, we by closing it.
class Socks5Leg final : public SocketLeg {
 public:
  Socks5Leg(SharedState& state, tcp::socket control, asio_udp::socket socket)
      : state_(state), shared_(std::make_shared<Shared>(std::move(control), std::move(socket))) {
    // The watcher keeps its own share: it may outlive the leg by one wake-up.
    asio::co_spawn(shared_->control.get_executor(), watch(shared_), asio::detached);
  }
  ~Socks5Leg() override { close(); }

  bool send_now(const net::Target& to, std::span<const std::uint8_t> payload, Sent& sent) override {
    framed_.clear();
    if (shared_->ended || !append_socks5_datagram(framed_, peer_of(to), payload)) {
      ++sent.dropped;
      return true;
    }
    const auto ec = send_at_once(shared_->socket, asio::buffer(framed_));
    if (!ec) return false;
    // A refused send (the relay's port closed for a moment) loses one datagram, as UDP may.
    count(sent, !*ec, payload.size());
    return true;
  }

  asio::awaitable<Result<Datagram>> receive() override {
    for (;;) {
      if (shared_->ended) co_return fail(shared_->why);
      auto [ec, n] = co_await receive_soon(shared_->socket, asio::buffer(buffer_));
      if (shared_->ended) co_return fail(shared_->why);
      if (is_icmp_echo(ec)) continue;  // of our own earlier send
      if (ec) {
        end(fmt::format("приём датаграмм от прокси прерван: {}", ec.message()));
        co_return fail(shared_->why);
      }
      const std::span<const std::uint8_t> got(buffer_.data(), n);
      auto framed = parse_socks5_datagram(got);
      if (!framed) {
        state_.count_dropped_datagram();
        continue;
      }
      co_return Datagram{target_of(std::move(framed->peer)), got.subspan(framed->payload_offset)};
    }
  }

  void close() override { end("связь закрыта"); }

 private:
  struct Shared {
    Shared(tcp::socket c, asio_udp::socket s) : control(std::move(c)), socket(std::move(s)) {}
    tcp::socket control;
    asio_udp::socket socket;
    bool ended = false;
    std::string why;
  };

  asio_udp::socket& socket() override { return shared_->socket; }
  void end(std::string why) { end(*shared_, std::move(why)); }
  static void end(Shared& s, std::string why) {
    if (s.ended) return;
    s.ended = true;
    s.why = std::move(why);
    close_quietly(s.control);
    close_quietly(s.socket);
  }

  // Nothing is ever meant to come on the control connection; its end (or a
  // byte, which no proxy sends) ends the association.
  static asio::awaitable<void> watch(std::shared_ptr<Shared> s) {
    std::array<std::uint8_t, 1> byte{};
    auto [ec, n] = co_await s->control.async_read_some(asio::buffer(byte), kNoThrow);
    if (s->ended) co_return;
    end(*s, ec ? fmt::format("прокси закрыл управляющее соединение UDP: {}", ec.message())
               : std::string("прокси прислал данные в управляющее соединение UDP"));
  }

  SharedState& state_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::uint8_t> framed_;  // the datagram being sent, its buffer kept
  std::array<std::uint8_t, kReceiveBuffer> buffer_{};
};

asio::awaitable<Opening> open_socks5(SharedState& state, tcp::endpoint proxy,
                                     std::optional<socks5::Credentials> credentials) {
  auto control = co_await socks5::open_control(proxy);
  if (!control) co_return OpenFailure{control.error()};

  // Our datagrams leave from the control connection's local address, and the
  // request names that address and port, so that the proxy takes them from
  // us alone.
  std::error_code ec;
  const auto local = control->local_endpoint(ec);
  if (ec) co_return OpenFailure{fmt::format("обмен с прокси прерван: {}", ec.message())};
  asio_udp::socket socket(co_await asio::this_coro::executor);
  ec = open_own(socket, local.address().is_v4() ? asio_udp::v4() : asio_udp::v6());
  if (!ec) socket.bind(asio_udp::endpoint(local.address(), 0), ec);
  const auto bound = ec ? asio_udp::endpoint() : socket.local_endpoint(ec);
  if (ec) co_return OpenFailure{fmt::format("не удалось открыть сокет UDP: {}", ec.message())};
  const std::uint32_t from = local.address().is_v4() ? local.address().to_v4().to_uint() : 0;

  bool refused = false;
  auto relay = co_await socks5::associate(*control, std::move(credentials), net::Target::address(from, bound.port()),
                                          &refused);
  if (!relay) co_return OpenFailure{relay.error(), refused};
  socket.connect(*relay, ec);
  if (ec) co_return OpenFailure{fmt::format("адрес UDP прокси {} недоступен: {}", relay->address().to_string(),
                                            ec.message())};
  co_return std::make_unique<Socks5Leg>(state, std::move(*control), std::move(socket));
}

// --- Trojan UDP ------------------------------------------------------------------

class TrojanLeg final : public Leg {
 public:
  explicit TrojanLeg(std::unique_ptr<net::TlsStream> stream) : stream_(std::move(stream)) {}
  ~TrojanLeg() override { close(); }

  // Through the queue only: several datagrams waiting go as one write, far
  // cheaper than a TLS record and a system call each.
  bool send_now(const net::Target&, std::span<const std::uint8_t>, Sent&) override { return false; }

  asio::awaitable<Sent> send(const net::Target& to, const Datagrams& datagrams) override {
    Sent sent;
    std::uint64_t framed_bytes = 0;
    std::size_t framed = 0;
    outgoing_.clear();
    const Peer peer = peer_of(to);
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      if (ended_ || !append_trojan_packet(outgoing_, peer, datagrams[i])) {
        ++sent.dropped;
        continue;
      }
      framed_bytes += datagrams[i].size();
      ++framed;
    }
    if (framed == 0) co_return sent;
    auto [ec, n] = co_await stream_->write_all(asio::buffer(outgoing_));
    if (ec) {
      end(fmt::format("туннель оборвался: {}", ec.message()));
      sent.dropped += framed;
    } else {
      sent.bytes += framed_bytes;
    }
    co_return sent;
  }

  asio::awaitable<Result<Datagram>> receive() override {
    for (;;) {
      if (ended_) co_return fail(why_);
      const std::span<const std::uint8_t> have(pending_.data() + begin_, end_ - begin_);
      const TrojanStep step = read_trojan_packet(have);
      if (const auto* packet = std::get_if<TrojanPacket>(&step)) {
        begin_ += packet->length;
        co_return Datagram{target_of(packet->framed.peer),
                           have.subspan(packet->framed.payload_offset, packet->framed.payload_size)};
      }
      if (std::holds_alternative<TrojanMalformed>(step)) {
        // Without a length we trust, the next packet cannot be found.
        end("туннель прислал искажённый пакет UDP");
        co_return fail(why_);
      }
      make_room();
      auto [ec, n] = co_await stream_->read_some(asio::buffer(pending_.data() + end_, kReceiveBuffer));
      end_ += n;
      if (ended_) co_return fail(why_);
      if (ec) {
        end(fmt::format("туннель закрылся: {}", ec.message()));
        co_return fail(why_);
      }
    }
  }

  void close() override { end("связь закрыта"); }

 private:
  void end(std::string why) {
    if (ended_) return;
    ended_ = true;
    why_ = std::move(why);
    close_quietly(stream_->next_layer());
  }

  // Room for one more read after the bytes not yet taken, which move to the
  // front once per read rather than once per packet.
  void make_room() {
    if (begin_ > 0) {
      std::copy(pending_.begin() + static_cast<std::ptrdiff_t>(begin_),
                pending_.begin() + static_cast<std::ptrdiff_t>(end_), pending_.begin());
      end_ -= begin_;
      begin_ = 0;
    }
    if (pending_.size() < end_ + kReceiveBuffer) pending_.resize(end_ + kReceiveBuffer);
  }

  std::unique_ptr<net::TlsStream> stream_;
  std::vector<std::uint8_t> outgoing_;  // the packets of one write
  std::vector<std::uint8_t> pending_;  // read, the packets from begin_ to end_ not yet taken
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
  std::string why_;
};

// --- direct ----------------------------------------------------------------------

class DirectLeg final : public SocketLeg {
 public:
  DirectLeg(asio_udp::socket socket, net::Target peer) : socket_(std::move(socket)), peer_(std::move(peer)) {}
  ~DirectLeg() override { close(); }

  bool send_now(const net::Target&, std::span<const std::uint8_t> payload, Sent& sent) override {
    if (ended_ || payload.size() > kMaxPayload) {
      ++sent.dropped;
      return true;
    }
    const auto ec = send_at_once(socket_, asio::buffer(payload.data(), payload.size()));
    if (!ec) return false;
    // An echo of an earlier datagram says nothing about this one.
    count(sent, !*ec || is_icmp_echo(*ec), payload.size());
    return true;
  }

  asio::awaitable<Result<Datagram>> receive() override {
    for (;;) {
      if (ended_) co_return fail("связь закрыта");
      auto [ec, n] = co_await receive_soon(socket_, asio::buffer(buffer_));
      if (ended_) co_return fail("связь закрыта");
      if (is_icmp_echo(ec)) continue;  // nobody there yet: UDP says nothing
      if (ec) co_return fail(fmt::format("приём датаграмм прерван: {}", ec.message()));
      co_return Datagram{peer_, std::span<const std::uint8_t>(buffer_.data(), n)};
    }
  }

  void close() override {
    ended_ = true;
    close_quietly(socket_);
  }

 private:
  asio_udp::socket& socket() override { return socket_; }

  asio_udp::socket socket_;
  net::Target peer_;
  std::array<std::uint8_t, kReceiveBuffer> buffer_{};
  bool ended_ = false;
};

}  // namespace

void Datagrams::push(std::span<const std::uint8_t> payload) {
  bytes_.insert(bytes_.end(), payload.begin(), payload.end());
  ends_.push_back(bytes_.size());
}

std::span<const std::uint8_t> Datagrams::operator[](std::size_t i) const {
  const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
  return std::span<const std::uint8_t>(bytes_.data() + begin, ends_[i] - begin);
}

void Datagrams::clear() {
  bytes_.clear();
  ends_.clear();
}

asio::awaitable<Opening> open_direct(net::Target target) {
  auto executor = co_await asio::this_coro::executor;
  asio_udp::endpoint to;
  if (const auto* name = std::get_if<std::string>(&target.host)) {
    asio_udp::resolver resolver(executor);
    auto [ec, results] = co_await resolver.async_resolve(asio_udp::v4(), *name, std::to_string(target.port),
                                                         kNoThrow);
    if (ec || results.empty()) co_return OpenFailure{fmt::format("{} недоступен: имя не разрешилось", target.text())};
    to = results.begin()->endpoint();
  } else {
    to = asio_udp::endpoint(asio::ip::address_v4(std::get<std::uint32_t>(target.host)), target.port);
  }
  asio_udp::socket socket(executor);
  std::error_code ec = open_own(socket, asio_udp::v4());
  if (!ec) socket.connect(to, ec);
  if (ec) co_return OpenFailure{fmt::format("{} недоступен: {}", target.text(), ec.message())};
  co_return std::make_unique<DirectLeg>(std::move(socket), std::move(target));
}

asio::awaitable<Opening> open_leg(SharedState& state, OutboundKind kind, net::Target target) {
  switch (kind) {
    case OutboundKind::socks5: {
      const ProxyServer proxy = state.proxy_server();
      auto located = co_await net::locate(proxy.host, proxy.port);
      if (!located)
        co_return OpenFailure{fmt::format("прокси {} недоступен: {}", socks5::server_text(proxy.host, proxy.port),
                                          located.error())};
      // Through a local: GCC 12 destroys the result of `co_return co_await` twice.
      Opening opened = co_await open_socks5(state, *located, state.proxy_credentials());
      co_return std::move(opened);
    }
    case OutboundKind::trojan: {
      TrojanCfg cfg = state.with_config([](const Config& c) { return c.trojan; });
      auto stream = co_await trojan::connect(std::move(cfg), std::move(target), trojan::kCommandUdp);
      if (!stream) co_return OpenFailure{stream.error()};
      co_return std::make_unique<TrojanLeg>(std::move(*stream));
    }
    case OutboundKind::vless: {
      constexpr std::uint16_t kVisionRefuses = 443;
      const bool vision = state.with_config([](const Config& c) { return c.vless.flow == links::kVisionFlow; });
      if (vision && target.port == kVisionRefuses)
        co_return OpenFailure{fmt::format("с режимом {} UDP на порт {} не проходит", links::kVisionFlow, kVisionRefuses),
                              true, kVisionRefuses};
      const std::uint16_t port = state.helper_local_port();
      if (port == 0) {
        const std::string why = state.helper_error();
        if (!why.empty()) co_return OpenFailure{fmt::format("помощник xray не работает: {}", why)};
        co_return OpenFailure{"помощник xray ещё не запущен"};
      }
      Opening opened =
          co_await open_socks5(state, tcp::endpoint(asio::ip::address_v4::loopback(), port), std::nullopt);
      co_return std::move(opened);
    }
  }
  co_return OpenFailure{"неизвестный выход"};
}

}  // namespace udp
