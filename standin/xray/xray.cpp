// A stand-in for the outside VLESS helper, for tests: started as
// `xray run -config FILE` with the run configuration the program writes, it
// opens the local SOCKS5 port named there (no authentication, CONNECT only)
// and carries each connection as a plain VLESS request (version 0, no
// Reality, no flow) to the first `vnext` server, which is the program's own
// forwarder. It prints one line when it serves and one per connection.

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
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
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

struct Settings {
  std::string listen = "127.0.0.1";
  std::uint16_t port = 0;
  std::string server;
  std::uint16_t server_port = 0;
  std::array<std::uint8_t, 16> user{};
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

// SOCKS5 greeting and CONNECT request; the VLESS address block of the target.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> socks_request(tcp::socket& client) {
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

  std::array<std::uint8_t, 4> request;
  if (std::get<0>(co_await asio::async_read(client, asio::buffer(request), use_tuple))) co_return std::nullopt;
  std::vector<std::uint8_t> address;  // VLESS: port, type, address
  std::vector<std::uint8_t> host;
  std::uint8_t vless_type = 0;
  switch (request[3]) {
    case 1: host.resize(4); vless_type = 1; break;
    case 4: host.resize(16); vless_type = 3; break;
    case 3: {
      std::array<std::uint8_t, 1> len;
      if (std::get<0>(co_await asio::async_read(client, asio::buffer(len), use_tuple))) co_return std::nullopt;
      host.push_back(len[0]);
      host.resize(1 + len[0]);
      vless_type = 2;
      break;
    }
    default: co_return std::nullopt;
  }
  std::array<std::uint8_t, 2> port;
  const std::size_t skip = vless_type == 2 ? 1 : 0;
  if (std::get<0>(co_await asio::async_read(client, asio::buffer(host.data() + skip, host.size() - skip), use_tuple)) ||
      std::get<0>(co_await asio::async_read(client, asio::buffer(port), use_tuple)))
    co_return std::nullopt;
  if (request[0] != 5 || request[1] != 1) {
    const std::array<std::uint8_t, 10> refused{5, 7, 0, 1, 0, 0, 0, 0, 0, 0};
    co_await asio::async_write(client, asio::buffer(refused), use_tuple);
    co_return std::nullopt;
  }
  address.push_back(port[0]);
  address.push_back(port[1]);
  address.push_back(vless_type);
  address.insert(address.end(), host.begin(), host.end());
  co_return address;
}

asio::awaitable<void> serve_one(tcp::socket client, Settings settings) {
  auto address = co_await socks_request(client);
  if (!address) co_return;
  tcp::socket server(client.get_executor());
  auto [ec] = co_await server.async_connect(
      tcp::endpoint(asio::ip::make_address(settings.server), settings.server_port), use_tuple);
  if (ec) {
    const std::array<std::uint8_t, 10> refused{5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
    co_await asio::async_write(client, asio::buffer(refused), use_tuple);
    std::printf("vnext %s:%u unreachable: %s\n", settings.server.c_str(), settings.server_port, ec.message().c_str());
    std::fflush(stdout);
    co_return;
  }
  server.set_option(tcp::no_delay(true));
  std::vector<std::uint8_t> request{0};  // version
  request.insert(request.end(), settings.user.begin(), settings.user.end());
  request.push_back(0);  // no addons
  request.push_back(1);  // TCP
  request.insert(request.end(), address->begin(), address->end());
  if (std::get<0>(co_await asio::async_write(server, asio::buffer(request), use_tuple))) co_return;
  const std::array<std::uint8_t, 10> ok{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  if (std::get<0>(co_await asio::async_write(client, asio::buffer(ok), use_tuple))) co_return;
  std::printf("connection through vnext %s:%u\n", settings.server.c_str(), settings.server_port);
  std::fflush(stdout);

  // The server answers only after the first bytes of the request arrived.
  co_await (pump(client, server) && answer_then_pump(server, client));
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
