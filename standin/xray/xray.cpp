// A stand-in for the outside VLESS helper, for tests: started as
// `xray run -config FILE` with the run configuration the program writes, it
// opens the local SOCKS5 port named there (no authentication; CONNECT, and
// UDP ASSOCIATE when the inbound's settings say "udp": true) and carries each
// connection as a plain VLESS request (version 0, no Reality, no flow) to the
// first `vnext` server, which is the program's own forwarder. UDP goes as
// VLESS command 2, one connection per association and destination, each
// datagram framed with a two-byte length. It prints one line when it serves,
// one per connection and one per UDP association.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

struct Settings {
  std::string listen = "127.0.0.1";
  std::uint16_t port = 0;
  std::string server;
  std::uint16_t server_port = 0;
  std::array<std::uint8_t, 16> user{};
  bool udp = false;  // UDP ASSOCIATE allowed
};

std::optional<std::array<std::uint8_t, 16>> parse_uuid(const std::string& text) {
  std::array<std::uint8_t, 16> out{};
  std::size_t n = 0;
  int half = -1;
  for (const char c : text) {
    if (c == '-') continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return std::nullopt;
    if (half < 0) {
      half = v;
    } else {
      if (n == out.size()) return std::nullopt;
      out[n++] = static_cast<std::uint8_t>(half * 16 + v);
      half = -1;
    }
  }
  if (n != out.size() || half >= 0) return std::nullopt;
  return out;
}

std::optional<Settings> read_settings(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  try {
    Settings s;
    const auto& inbound = json.at("inbounds").at(0);
    s.listen = inbound.value("listen", "127.0.0.1");
    s.port = inbound.at("port").get<std::uint16_t>();
    s.udp = inbound.value("settings", nlohmann::json::object()).value("udp", false);
    const auto& server = json.at("outbounds").at(0).at("settings").at("vnext").at(0);
    s.server = server.at("address").get<std::string>();
    s.server_port = server.at("port").get<std::uint16_t>();
    const auto user = parse_uuid(server.at("users").at(0).at("id").get<std::string>());
    if (!user) return std::nullopt;
    s.user = *user;
    return s;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  std::array<char, 8192> buffer;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
    if (n > 0) {
      auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), use_tuple);
      if (wec) break;
    }
    if (ec) break;
  }
  std::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

// The server's answer header (version, addons length, addons), then its data.
asio::awaitable<void> answer_then_pump(tcp::socket& server, tcp::socket& client) {
  std::array<std::uint8_t, 2> answer;
  std::vector<std::uint8_t> addons;
  bool ok = !std::get<0>(co_await asio::async_read(server, asio::buffer(answer), use_tuple));
  if (ok) addons.resize(answer[1]);
  if (ok && !addons.empty()) ok = !std::get<0>(co_await asio::async_read(server, asio::buffer(addons), use_tuple));
  if (!ok) {
    std::error_code ignored;
    client.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  co_await pump(server, client);
}

// The size of the SOCKS5 address (type, address, port) at the start of
// `bytes`; 0 when it is cut short or of an unknown type.
std::size_t socks_address_size(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  std::size_t n = 0;
  switch (bytes[0]) {
    case 1: n = 1 + 4 + 2; break;
    case 4: n = 1 + 16 + 2; break;
    case 3: n = bytes.size() < 2 || bytes[1] == 0 ? 0 : 2 + bytes[1] + 2; break;
    default: return 0;
  }
  return bytes.size() >= n ? n : 0;
}

// The VLESS address block (port, type, address) of a whole SOCKS5 address.
std::vector<std::uint8_t> vless_address(std::span<const std::uint8_t> socks) {
  const std::size_t port_at = socks.size() - 2;
  const std::uint8_t type = socks[0] == 1 ? 1 : socks[0] == 3 ? 2 : 3;
  std::vector<std::uint8_t> out{socks[port_at], socks[port_at + 1], type};
  out.insert(out.end(), socks.begin() + 1, socks.begin() + static_cast<std::ptrdiff_t>(port_at));
  return out;
}

struct Request {
  std::uint8_t command = 0;
  std::vector<std::uint8_t> address;  // SOCKS5 form: type, address, port
};

// SOCKS5 greeting and request (CONNECT or UDP ASSOCIATE); anything else is
// refused here.
asio::awaitable<std::optional<Request>> socks_request(tcp::socket& client, bool udp_allowed) {
  std::array<std::uint8_t, 2> head;
  if (std::get<0>(co_await asio::async_read(client, asio::buffer(head), use_tuple))) co_return std::nullopt;
  std::vector<std::uint8_t> methods(head[1]);
  if (head[0] != 5 || std::get<0>(co_await asio::async_read(client, asio::buffer(methods), use_tuple)))
    co_return std::nullopt;
  bool no_auth = false;
  for (auto m : methods) no_auth = no_auth || m == 0;
  const std::array<std::uint8_t, 2> choice{5, static_cast<std::uint8_t>(no_auth ? 0 : 0xFF)};
  co_await asio::async_write(client, asio::buffer(choice), use_tuple);
  if (!no_auth) co_return std::nullopt;

  std::array<std::uint8_t, 4> request;  // version, command, reserved, address type
  if (std::get<0>(co_await asio::async_read(client, asio::buffer(request), use_tuple))) co_return std::nullopt;
  Request out{request[1], {request[3]}};
  std::size_t rest = 0;
  switch (request[3]) {
    case 1: rest = 4 + 2; break;
    case 4: rest = 16 + 2; break;
    case 3: {
      std::array<std::uint8_t, 1> len;
      if (std::get<0>(co_await asio::async_read(client, asio::buffer(len), use_tuple))) co_return std::nullopt;
      out.address.push_back(len[0]);
      rest = len[0] + 2;
      break;
    }
    default: co_return std::nullopt;
  }
  out.address.resize(out.address.size() + rest);
  if (std::get<0>(co_await asio::async_read(
          client, asio::buffer(out.address.data() + out.address.size() - rest, rest), use_tuple)))
    co_return std::nullopt;
  const bool known = out.command == 1 || (out.command == 3 && udp_allowed);
  if (request[0] != 5 || !known) {
    const std::array<std::uint8_t, 10> refused{5, 7, 0, 1, 0, 0, 0, 0, 0, 0};
    co_await asio::async_write(client, asio::buffer(refused), use_tuple);
    co_return std::nullopt;
  }
  co_return out;
}

// The VLESS request (version 0, no addons) for `command` to `address`.
std::vector<std::uint8_t> vless_request(const Settings& settings, std::uint8_t command,
                                        std::span<const std::uint8_t> address) {
  std::vector<std::uint8_t> request{0};
  request.insert(request.end(), settings.user.begin(), settings.user.end());
  request.push_back(0);
  request.push_back(command);
  const auto vless = vless_address(address);
  request.insert(request.end(), vless.begin(), vless.end());
  return request;
}

asio::awaitable<std::error_code> connect_vnext(tcp::socket& server, const Settings& settings) {
  auto [ec] = co_await server.async_connect(
      tcp::endpoint(asio::ip::make_address(settings.server), settings.server_port), use_tuple);
  if (ec) {
    std::printf("vnext %s:%u unreachable: %s\n", settings.server.c_str(), settings.server_port, ec.message().c_str());
    std::fflush(stdout);
  } else {
    server.set_option(tcp::no_delay(true), ec);
  }
  co_return ec;
}

asio::awaitable<void> serve_connect(tcp::socket client, Settings settings, std::vector<std::uint8_t> address) {
  tcp::socket server(client.get_executor());
  if (co_await connect_vnext(server, settings)) {
    const std::array<std::uint8_t, 10> refused{5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
    co_await asio::async_write(client, asio::buffer(refused), use_tuple);
    co_return;
  }
  if (std::get<0>(co_await asio::async_write(server, asio::buffer(vless_request(settings, 1, address)), use_tuple)))
    co_return;
  const std::array<std::uint8_t, 10> ok{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  if (std::get<0>(co_await asio::async_write(client, asio::buffer(ok), use_tuple))) co_return;
  std::printf("connection through vnext %s:%u\n", settings.server.c_str(), settings.server_port);
  std::fflush(stdout);

  // The server answers only after the first bytes of the request arrived.
  co_await (pump(client, server) && answer_then_pump(server, client));
}

// --- UDP ASSOCIATE -------------------------------------------------------------

// One VLESS connection of an association, to one destination.
struct UdpLeg {
  explicit UdpLeg(tcp::socket s) : server(std::move(s)) {}
  tcp::socket server;
};

// The association's own UDP socket and its legs by destination (SOCKS5
// address form), for as long as the control connection lives.
struct Association {
  explicit Association(udp::socket s) : socket(std::move(s)) {}
  udp::socket socket;
  asio::ip::address client_address;  // of the control connection: nobody else is served
  std::optional<udp::endpoint> client;
  std::map<std::string, std::shared_ptr<UdpLeg>> legs;
};

// The server's answer header, then each packet (two-byte length, payload)
// back to the client as a datagram from `destination`.
asio::awaitable<void> answers(std::shared_ptr<Association> a, std::string destination,
                              std::shared_ptr<UdpLeg> leg) {
  std::array<std::uint8_t, 2> head;
  std::vector<std::uint8_t> addons;
  bool ok = !std::get<0>(co_await asio::async_read(leg->server, asio::buffer(head), use_tuple));
  if (ok) addons.resize(head[1]);
  if (ok && !addons.empty()) ok = !std::get<0>(co_await asio::async_read(leg->server, asio::buffer(addons), use_tuple));
  // Reserved, fragment 0, then who sent it.
  const std::size_t header = 3 + destination.size();
  std::vector<std::uint8_t> datagram(header);
  std::copy(destination.begin(), destination.end(), datagram.begin() + 3);
  while (ok) {
    ok = !std::get<0>(co_await asio::async_read(leg->server, asio::buffer(head), use_tuple));
    datagram.resize(header + (head[0] << 8 | head[1]));
    if (ok) ok = !std::get<0>(co_await asio::async_read(leg->server, asio::buffer(datagram.data() + header,
                                                                                   datagram.size() - header), use_tuple));
    std::error_code ignored;
    if (ok && a->client) a->socket.send_to(asio::buffer(datagram), *a->client, 0, ignored);
  }
  // Gone: the next datagram to there opens a new connection.
  const auto found = a->legs.find(destination);
  if (found != a->legs.end() && found->second == leg) a->legs.erase(found);
  std::error_code ignored;
  leg->server.close(ignored);
}

// Each datagram of the client, framed, onto the VLESS connection for its
// destination; a fragment, a stranger's datagram or a malformed one is dropped.
asio::awaitable<void> from_client(std::shared_ptr<Association> a, Settings settings) {
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    udp::endpoint sender;
    auto [ec, n] = co_await a->socket.async_receive_from(asio::buffer(buffer), sender, use_tuple);
    // Windows reports a port-unreachable answer to an earlier send this way.
    if (ec == asio::error::connection_reset || ec == asio::error::connection_refused) continue;
    if (ec) co_return;
    if (sender.address() != a->client_address || (a->client && sender != *a->client)) continue;
    const std::span<const std::uint8_t> got(buffer.data(), n);
    const std::size_t address_size = n < 3 ? 0 : socks_address_size(got.subspan(3));
    if (address_size == 0 || got[2] != 0) continue;
    a->client = sender;
    const auto destination = got.subspan(3, address_size);
    const auto payload = got.subspan(3 + address_size);
    std::vector<std::uint8_t> packet;
    const std::string key(destination.begin(), destination.end());
    auto& leg = a->legs[key];
    if (!leg) {
      tcp::socket server(a->socket.get_executor());
      if (co_await connect_vnext(server, settings)) {
        a->legs.erase(key);
        continue;
      }
      leg = std::make_shared<UdpLeg>(std::move(server));
      packet = vless_request(settings, 2, destination);
      asio::co_spawn(a->socket.get_executor(), answers(a, key, leg), asio::detached);
    }
    packet.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    packet.push_back(static_cast<std::uint8_t>(payload.size()));
    packet.insert(packet.end(), payload.begin(), payload.end());
    const auto keep = leg;  // the map entry may go while we write
    co_await asio::async_write(keep->server, asio::buffer(packet), use_tuple);
  }
}

// Nothing comes on the control connection; its end ends the association.
asio::awaitable<void> until_closed(tcp::socket& client) {
  std::array<std::uint8_t, 256> ignored;
  while (!std::get<0>(co_await client.async_read_some(asio::buffer(ignored), use_tuple))) {
  }
}

asio::awaitable<void> serve_associate(tcp::socket client, Settings settings, std::vector<std::uint8_t> address) {
  std::error_code ec;
  const auto peer = client.remote_endpoint(ec);
  udp::socket socket(client.get_executor());
  const udp::endpoint local(asio::ip::make_address(settings.listen, ec), 0);
  if (!ec) socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  const auto bound = ec ? udp::endpoint() : socket.local_endpoint(ec);
  if (ec) {
    const std::array<std::uint8_t, 10> failed{5, 1, 0, 1, 0, 0, 0, 0, 0, 0};
    co_await asio::async_write(client, asio::buffer(failed), use_tuple);
    co_return;
  }
  std::vector<std::uint8_t> reply{5, 0, 0};
  if (bound.address().is_v4()) {
    reply.push_back(1);
    const auto bytes = bound.address().to_v4().to_bytes();
    reply.insert(reply.end(), bytes.begin(), bytes.end());
  } else {
    reply.push_back(4);
    const auto bytes = bound.address().to_v6().to_bytes();
    reply.insert(reply.end(), bytes.begin(), bytes.end());
  }
  reply.push_back(static_cast<std::uint8_t>(bound.port() >> 8));
  reply.push_back(static_cast<std::uint8_t>(bound.port()));
  if (std::get<0>(co_await asio::async_write(client, asio::buffer(reply), use_tuple))) co_return;
  std::printf("udp association through vnext %s:%u\n", settings.server.c_str(), settings.server_port);
  std::fflush(stdout);

  auto a = std::make_shared<Association>(std::move(socket));
  a->client_address = peer.address();
  // The client named the port it sends from, or zero when it does not know yet.
  const std::uint16_t port = static_cast<std::uint16_t>(address[address.size() - 2] << 8 | address.back());
  if (port != 0) a->client = udp::endpoint(peer.address(), port);
  co_await (until_closed(client) || from_client(a, settings));
  a->socket.close(ec);
  for (auto& [destination, leg] : a->legs) leg->server.close(ec);
}

asio::awaitable<void> serve_one(tcp::socket client, Settings settings) {
  auto request = co_await socks_request(client, settings.udp);
  if (!request) co_return;
  if (request->command == 3)
    co_await serve_associate(std::move(client), std::move(settings), std::move(request->address));
  else
    co_await serve_connect(std::move(client), std::move(settings), std::move(request->address));
}

asio::awaitable<void> accept_all(tcp::acceptor acceptor, Settings settings) {
  for (;;) {
    auto [ec, client] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serve_one(std::move(client), settings), asio::detached);
  }
}

}  // namespace

// The arguments as paths: on Windows from the wide command line, so that a
// folder with any name works, as it does for the real helper.
std::vector<std::filesystem::path> arguments(int argc, char** argv) {
  std::vector<std::filesystem::path> out;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 1; wide && i < count; ++i) out.emplace_back(wide[i]);
  if (wide) LocalFree(wide);
#else
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
#endif
  return out;
}

int main(int argc, char** argv) {
  const auto args = arguments(argc, argv);
  std::optional<std::filesystem::path> config;
  bool run = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "run") run = true;
    else if ((args[i] == "-config" || args[i] == "-c") && i + 1 < args.size()) config = args[++i];
  }
  if (!run || !config) {
    std::fprintf(stderr, "usage: xray run -config FILE\n");
    return 2;
  }
  const auto settings = read_settings(*config);
  if (!settings) {
    std::fprintf(stderr, "cannot read %s\n", reinterpret_cast<const char*>(config->u8string().c_str()));
    return 1;
  }
  asio::io_context io;
  tcp::acceptor acceptor(io);
  std::error_code ec;
  const tcp::endpoint local(asio::ip::make_address(settings->listen, ec), settings->port);
  if (!ec) acceptor.open(local.protocol(), ec);
  if (!ec) acceptor.bind(local, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "cannot listen on %s:%u: %s\n", settings->listen.c_str(), settings->port,
                 ec.message().c_str());
    return 1;
  }
  std::printf("standin xray: socks %s:%u, vnext %s:%u\n", settings->listen.c_str(), settings->port,
              settings->server.c_str(), settings->server_port);
  std::fflush(stdout);
  asio::co_spawn(io, accept_all(std::move(acceptor), *settings), asio::detached);
  io.run();
  return 0;
}
