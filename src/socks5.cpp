/*
 * A SOCKS5 client: open reaches the proxy, and handshake then runs greeting, method choice,
 * optional password login, request and reply through an Exchange that writes whole buffers and
 * reads exact lengths. connect and associate share that handshake and differ only in the command.
 * connect hands back the stream as it stands after the reply. associate turns the reply's bound
 * address into a UDP endpoint. speaks_socks5 and reaches_through are probes that put net::within
 * time limits around these steps and reduce every outcome to a bool.
 */
#include "socks5.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

namespace socks5 {

namespace {

using net::tcp;
using Bytes = std::vector<std::uint8_t>;

// Wire values of RFC 1928 and RFC 1929: 255 is the proxy's "no acceptable method" answer, and
// reply code 7 is "command not supported".
constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kMethodNone = 0;
constexpr std::uint8_t kMethodPassword = 2;
constexpr std::uint8_t kMethodRefused = 255;
constexpr std::uint8_t kPasswordVersion = 1;
constexpr std::uint8_t kCommandConnect = 1;
constexpr std::uint8_t kCommandUdpAssociate = 3;
constexpr std::uint8_t kCommandNotSupported = 7;
// User name, password and host name each travel with a one-byte length, so 255 is the most a field
// can hold.
constexpr std::size_t kMaxField = 255;

// The limits of speaks_socks5 and reaches_through, and how long reaches_through watches an opened
// connection.
constexpr std::chrono::seconds kSpeaksLimit{6};
constexpr std::chrono::seconds kReachLimit{8};
constexpr std::chrono::milliseconds kWatchTime{1500};

// Completion token that hands back the error code in a tuple instead of throwing.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

bool is_loopback(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

// A non-loopback proxy goes through net::connect with the address as text. A loopback one gets a
// single connect_marked on this coroutine's executor, then net::tune.
asio::awaitable<Result<tcp::socket>> open(tcp::endpoint proxy) {
  if (!is_loopback(proxy)) co_return co_await net::connect(proxy.address().to_string(), proxy.port());
  tcp::socket socket(co_await asio::this_coro::executor);
  if (auto ec = co_await net::connect_marked(socket, proxy)) co_return fail(ec.message());
  net::tune(socket);
  co_return std::move(socket);
}

// Every proxy message is read with exact-length reads, every client message
// written as one buffer; any failure there is the same text.
class Exchange {
 public:
  explicit Exchange(tcp::socket& socket) : socket_(socket) {}

  // A write that reports no error but fewer bytes than asked is still treated as an aborted
  // connection.
  asio::awaitable<Result<void>> send(const Bytes& bytes) {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), kNoThrow);
    if (!ec && n != bytes.size()) ec = asio::error::connection_aborted;
    if (ec) co_return broken(ec);
    co_return Result<void>{};
  }

  // Reads until `buffer` holds `total` bytes.
  asio::awaitable<Result<void>> fill(Bytes& buffer, std::size_t total) {
    // Bytes already in `buffer` are kept and only the missing tail is read. With 4 held and a
    // total of 10, six bytes land at offset 4. With a total of 4 or less, nothing is read.
    const std::size_t have = buffer.size();
    if (total <= have) co_return Result<void>{};
    buffer.resize(total);
    auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(buffer.data() + have, total - have), kNoThrow);
    if (ec) co_return broken(ec);
    co_return Result<void>{};
  }

 private:
  // Every I/O failure, read or write, becomes this one message.
  static Failure broken(const std::error_code& ec) {
    return fail(fmt::format("обмен с прокси прерван: {}", ec.message()));
  }

  tcp::socket& socket_;
};

// Offers no authentication, and the password method as well when credentials exist. The second
// byte is the number of methods offered.
Bytes greeting(bool with_credentials) {
  if (with_credentials) return {kVersion, 2, kMethodNone, kMethodPassword};
  return {kVersion, 1, kMethodNone};
}

// The one-byte length casts would wrap fields longer than 255 bytes, so handshake checks the sizes
// before calling this.
Bytes password_message(const Credentials& credentials) {
  const auto& [user, password] = credentials;
  Bytes out{kPasswordVersion, static_cast<std::uint8_t>(user.size())};
  out.insert(out.end(), user.begin(), user.end());
  out.push_back(static_cast<std::uint8_t>(password.size()));
  out.insert(out.end(), password.begin(), password.end());
  return out;
}

// Version, command and a zero reserved byte, followed by the target in SOCKS address form.
Bytes request(std::uint8_t command, const net::Target& target) {
  Bytes out{kVersion, command, 0};
  net::append_socks_address(out, target);
  return out;
}

// Steps 2 to 7: greeting, method, login, request, reply. The reply's bytes
// when the proxy agreed; a refusal's code in `refused_code`.
asio::awaitable<Result<Bytes>> handshake(tcp::socket& socket, const std::optional<Credentials>& credentials,
                                         std::uint8_t command, const net::Target& target,
                                         std::uint8_t* refused_code = nullptr) {
  Exchange exchange(socket);
  if (auto r = co_await exchange.send(greeting(credentials.has_value())); !r) co_return fail(r.error());

  Bytes choice;
  if (auto r = co_await exchange.fill(choice, 2); !r) co_return fail(r.error());
  // Only the version byte is checked here; the method byte decides the rest.
  if (choice[0] != kVersion) co_return fail(fmt::format("прокси ответил версией {}, а не SOCKS5", choice[0]));
  switch (choice[1]) {
    case kMethodNone:
      break;
    case kMethodPassword: {
      if (!credentials) co_return fail("прокси требует логин и пароль, а они не заданы в настройках");
      // Checked before anything is sent, so an oversized field never reaches the proxy.
      if (credentials->first.size() > kMaxField || credentials->second.size() > kMaxField)
        co_return fail("логин или пароль длиннее 255 байт");
      if (auto r = co_await exchange.send(password_message(*credentials)); !r) co_return fail(r.error());
      Bytes status;
      if (auto r = co_await exchange.fill(status, 2); !r) co_return fail(r.error());
      // Any nonzero status byte is a rejection.
      if (status[1] != 0) co_return fail("прокси отверг логин или пароль");
      break;
    }
    case kMethodRefused:
      co_return fail("прокси отверг все предложенные способы авторизации");
    default:
      co_return fail(fmt::format("прокси выбрал неизвестный способ авторизации {}", choice[1]));
  }

  // A named target is sent with a one-byte length, so a longer name fails before the request is
  // written.
  if (const auto* name = std::get_if<std::string>(&target.host); name && name->size() > kMaxField)
    co_return fail("имя хоста длиннее 255 байт");
  if (auto r = co_await exchange.send(request(command, target)); !r) co_return fail(r.error());

  Bytes reply;
  // read_reply judges the bytes held so far. A ReplyNeed grows the buffer to its total, and the
  // bytes are judged again. The loop ends on a refusal, a bad address type or a complete agreeing
  // reply.
  for (;;) {
    const ReplyStep step = read_reply(reply);
    if (const auto* need = std::get_if<ReplyNeed>(&step)) {
      if (auto r = co_await exchange.fill(reply, need->total); !r) co_return fail(r.error());
    } else if (const auto* refused = std::get_if<ReplyRefused>(&step)) {
      // Written only on a refusal, so a caller's initial value survives every other failure.
      if (refused_code) *refused_code = refused->code;
      co_return fail(fmt::format("{}: {}", target.text(), reply_code_text(refused->code)));
    } else if (const auto* bad = std::get_if<ReplyBadAddressType>(&step)) {
      co_return fail(fmt::format("прокси вернул неизвестный тип адреса {}", bad->type));
    } else {
      co_return reply;
    }
  }
}

// Any two-byte answer whose first byte is 5 counts, whatever method it chose. A failed connect,
// write or read is false.
asio::awaitable<bool> greets_back(tcp::endpoint address) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (co_await net::connect_marked(socket, address)) co_return false;
  const std::array<std::uint8_t, 3> hello{kVersion, 1, kMethodNone};
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(hello), kNoThrow);
  if (write_ec) co_return false;
  std::array<std::uint8_t, 2> answer{};
  auto [read_ec, got] = co_await asio::async_read(socket, asio::buffer(answer), kNoThrow);
  co_return !read_ec && answer[0] == kVersion;
}

// True when a byte arrives; false when the stream ends or fails.
asio::awaitable<bool> one_byte_arrives(tcp::socket& socket) {
  std::array<std::uint8_t, 1> byte{};
  // Finishes on the first byte, end of stream or error, whichever comes first.
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(byte), kNoThrow);
  co_return !ec && n == 1;
}

}  // namespace

std::string endpoint_text(const net::tcp::endpoint& endpoint) {
  // IPv6 goes in brackets, as in [::1]:1080.
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::string server_text(std::string_view host, std::uint16_t port) {
  // Any colon in the host is taken as an IPv6 literal and bracketed.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

asio::awaitable<Result<net::tcp::socket>> connect(net::tcp::endpoint proxy, std::optional<Credentials> credentials,
                                                  net::Target target) {
  auto opened = co_await open(proxy);
  if (!opened) co_return fail(fmt::format("прокси {} недоступен: {}", endpoint_text(proxy), opened.error()));
  tcp::socket socket = std::move(*opened);

  if (auto r = co_await handshake(socket, credentials, kCommandConnect, target); !r) co_return fail(r.error());

  std::error_code ignored;
  // Set only once the handshake is over; a failure here is ignored and the socket is still
  // returned.
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::move(socket);
}

asio::awaitable<Result<net::tcp::socket>> connect(std::string proxy_host, std::uint16_t proxy_port,
                                                  std::optional<Credentials> credentials, net::Target target) {
  // The proxy's address is resolved before anything else; a failure is reported against the host
  // and port as given.
  auto proxy = co_await net::locate(proxy_host, proxy_port);
  if (!proxy) co_return fail(fmt::format("прокси {} недоступен: {}", server_text(proxy_host, proxy_port), proxy.error()));
  co_return co_await connect(*proxy, std::move(credentials), std::move(target));
}

asio::awaitable<Result<net::tcp::socket>> open_control(net::tcp::endpoint proxy) {
  auto opened = co_await open(proxy);
  if (!opened) co_return fail(fmt::format("прокси {} недоступен: {}", endpoint_text(proxy), opened.error()));
  co_return std::move(*opened);
}

asio::awaitable<Result<net::udp::endpoint>> associate(net::tcp::socket& control,
                                                      std::optional<Credentials> credentials,
                                                      net::Target client, bool* refused) {
  std::uint8_t code = 0;
  // `code` stays 0 unless the proxy refused, so `refused` becomes true only for a refusal with
  // code 7. Any other failure leaves it false.
  auto reply = co_await handshake(control, credentials, kCommandUdpAssociate, client, &code);
  if (refused) *refused = code == kCommandNotSupported;
  if (!reply && code == kCommandNotSupported) co_return fail("команда UDP ASSOCIATE не поддерживается");
  if (!reply) co_return fail(reply.error());
  // Byte 3 is the address type and the address starts at byte 4. The port follows it: bytes 8 and
  // 9 after IPv4, bytes 20 and 21 after IPv6.
  const Bytes& r = *reply;
  std::error_code ec;
  const auto proxy = control.remote_endpoint(ec);
  if (ec) co_return fail(fmt::format("обмен с прокси прерван: {}", ec.message()));
  asio::ip::address address;
  std::uint16_t port = 0;
  if (r[3] == kAddressIpv4) {
    address = asio::ip::address_v4(asio::ip::address_v4::bytes_type{r[4], r[5], r[6], r[7]});
    // Big-endian: bytes 0x04 and 0x38 give port 1080.
    port = static_cast<std::uint16_t>(r[8] << 8 | r[9]);
  } else if (r[3] == kAddressIpv6) {
    asio::ip::address_v6::bytes_type bytes;
    std::copy(r.begin() + 4, r.begin() + 20, bytes.begin());
    address = asio::ip::address_v6(bytes);
    port = static_cast<std::uint16_t>(r[20] << 8 | r[21]);
  } else {
    // A bound address given as a name is refused instead of being resolved.
    co_return fail("прокси назвал для UDP имя вместо адреса");
  }
  // "Any address" means the proxy's own.
  if (address.is_unspecified()) address = proxy.address();
  if (port == 0) co_return fail("прокси не назвал порт для UDP");
  co_return net::udp::endpoint(address, port);
}

asio::awaitable<bool> speaks_socks5(net::tcp::endpoint address) {
  // On timeout within yields nothing, which value_or turns into false.
  const auto answered = co_await net::within(greets_back(address), kSpeaksLimit);
  co_return answered.value_or(false);
}

asio::awaitable<bool> reaches_through(net::tcp::endpoint proxy, std::optional<Credentials> credentials,
                                      net::Target target) {
  auto connected = co_await net::within(connect(proxy, std::move(credentials), std::move(target)), kReachLimit);
  // A timeout and a failed connect both count as not reached.
  if (!connected || !connected->ok()) co_return false;
  tcp::socket socket = std::move(connected->value());
  // Nothing is written: a silent target that keeps the line open counts.
  const auto arrived = co_await net::within(one_byte_arrives(socket), kWatchTime);
  // A timeout means the line stayed open and counts as true. A byte counts too. Only end of stream
  // or an error gives false.
  co_return arrived.value_or(true);
}

}  // namespace socks5
