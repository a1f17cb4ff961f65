// The TLS stream against an OpenSSL server of the test's own on loopback (so
// that it runs as a Windows program under Wine too): a reader and a writer at
// the same time on one thread, writes that must wait for a peer that is not
// reading, the ways a stream ends, and the handshake's certificate check.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "../support/test_bytes.h"
#include "../support/test_pki.h"
#include "tls_stream.h"

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using ServerStream = asio::ssl::stream<tcp::socket>;

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kLimit = 60s;
const auto kLoopback = asio::ip::address_v4::loopback();

// How the server treats its one connection.
enum class Server {
  Echo,     // sends back every byte; after the client's end, a closing alert
  Speaker,  // sends kSpoken without reading, ends its side without an alert, then reads to the end
  Reset,    // reads kBeforeReset bytes, then drops the connection with a reset
};

constexpr std::size_t kSpoken = 3 << 20;
constexpr std::size_t kBeforeReset = 5;

const std::string& spoken() {
  static const std::string bytes = test_bytes::pseudo_random(kSpoken, 7);
  return bytes;
}

// Reads until the stream ends; what came.
asio::awaitable<std::string> read_to_end(ServerStream& s) {
  std::string got;
  std::vector<char> buffer(65536);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), kNoThrow);
    got.append(buffer.data(), n);
    if (ec) co_return got;
  }
}

// Serves `kind`; tells how many bytes it read from the client.
asio::awaitable<void> serve_one(ServerStream s, Server kind, std::shared_ptr<std::promise<std::size_t>> read) {
  std::error_code ignored;
  auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, kNoThrow);
  if (hec) {
    read->set_value(0);
    co_return;
  }
  std::size_t got = 0;
  switch (kind) {
    case Server::Echo: {
      std::vector<char> buffer(65536);
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), kNoThrow);
        got += n;
        if (n > 0) {
          auto [wec, written] = co_await asio::async_write(s, asio::buffer(buffer.data(), n), kNoThrow);
          if (wec) break;
        }
        if (ec) break;
      }
      {
        // Sends the closing alert, then would wait for the client's, which
        // a client that only half-closed never sends.
        asio::steady_timer bound(s.get_executor(), 500ms);
        co_await (s.async_shutdown(kNoThrow) || bound.async_wait(kNoThrow));
      }
      break;
    }
    case Server::Speaker: {
      auto [wec, written] = co_await asio::async_write(s, asio::buffer(spoken()), kNoThrow);
      if (wec) break;
      s.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
      got = (co_await read_to_end(s)).size();
      break;
    }
    case Server::Reset: {
      std::vector<char> buffer(kBeforeReset);
      auto [ec, n] = co_await asio::async_read(s, asio::buffer(buffer), kNoThrow);
      got = n;
      s.next_layer().set_option(asio::socket_base::linger(true, 0), ignored);
      break;
    }
  }
  s.next_layer().close(ignored);
  read->set_value(got);
}

// What the client saw.
struct Seen {
  std::error_code handshake;
  long verify_result = X509_V_OK;
  std::string received;
  std::error_code read_end;  // what ended the reading
  std::error_code write_error;
};

class TlsStreamTest : public ::testing::Test {
 protected:
  static const test_pki::Authority& authority() {
    static const test_pki::Authority a("Quillmesh TLS stream test CA");
    return a;
  }

  void SetUp() override { server_thread_ = std::thread([this] { servers_.run(); }); }
  void TearDown() override {
    work_.reset();
    servers_.stop();
    server_thread_.join();
  }

  // A one-connection server with a certificate for `names`.
  std::uint16_t start_server(Server kind, const std::vector<std::string>& names) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    const auto cert = authority().issue(names);
    ctx->use_certificate_chain(asio::buffer(cert.cert));
    ctx->use_private_key(asio::buffer(cert.key), asio::ssl::context::pem);
    auto acceptor = std::make_shared<tcp::acceptor>(servers_, tcp::endpoint(kLoopback, 0));
    asio::co_spawn(
        servers_,
        [acceptor, ctx, kind, read = server_read_]() -> asio::awaitable<void> {
          auto [ec, s] = co_await acceptor->async_accept(kNoThrow);
          if (ec) co_return;
          co_await serve_one(ServerStream(std::move(s), *ctx), kind, read);
        },
        asio::detached);
    return acceptor->local_endpoint().port();
  }

  // Connects, checks the certificate against 127.0.0.1, then writes `sent`
  // and half-closes while reading to the end, both at once.
  std::optional<Seen> talk(std::uint16_t port, const std::string& sent) {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.add_certificate_authority(asio::buffer(authority().pem()));
    ctx.set_verify_mode(asio::ssl::verify_peer);
    std::optional<Seen> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          tcp::socket socket(io);
          auto [cec] = co_await socket.async_connect(tcp::endpoint(kLoopback, port), kNoThrow);
          if (cec) {
            out.emplace().handshake = cec;
            co_return;
          }
          net::TlsStream stream(std::move(socket), ctx);
          X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.native_handle()), "127.0.0.1");
          Seen seen;
          seen.handshake = co_await stream.handshake();
          seen.verify_result = SSL_get_verify_result(stream.native_handle());
          if (!seen.handshake) co_await (write_then_end(stream, sent, seen) && read_to_end(stream, seen));
          out = std::move(seen);
        },
        asio::detached);
    io.run_for(kLimit);
    return out;
  }

  // In 8 KiB pieces, as the relay writes.
  static asio::awaitable<void> write_then_end(net::TlsStream& s, const std::string& sent, Seen& seen) {
    for (std::size_t at = 0; at < sent.size() && !seen.write_error;) {
      const std::size_t n = std::min<std::size_t>(8192, sent.size() - at);
      auto [ec, written] = co_await s.write_all(asio::buffer(sent.data() + at, n));
      seen.write_error = ec;
      at += written;
    }
    std::error_code ignored;
    s.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
  }

  static asio::awaitable<void> read_to_end(net::TlsStream& s, Seen& seen) {
    std::vector<char> buffer(8192);
    for (;;) {
      auto [ec, n] = co_await s.read_some(asio::buffer(buffer));
      seen.received.append(buffer.data(), n);
      if (ec) {
        seen.read_end = ec;
        co_return;
      }
    }
  }

  std::optional<std::size_t> server_read() {
    auto f = server_read_->get_future();
    if (f.wait_for(kLimit) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

  asio::io_context servers_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{servers_.get_executor()};
  std::thread server_thread_;
  std::shared_ptr<std::promise<std::size_t>> server_read_ = std::make_shared<std::promise<std::size_t>>();
};

struct EndCase {
  const char* what;
  Server server;
  std::size_t sent;
  std::string expected_reply;
  std::error_code read_end;
  std::size_t server_read;
};

// Every byte arrives whole and in order while both directions run at once;
// the server's way of ending is reported as such.
TEST_F(TlsStreamTest, CarriesBytesBothWaysAndReportsHowTheStreamEnded) {
  const std::string bulk = test_bytes::pseudo_random((2 << 20) + 4321, 11);  // not a multiple of 8 KiB
  const std::string flood = test_bytes::pseudo_random(16 << 20, 13);         // more than the socket buffers hold
  std::vector<EndCase> cases = {
      {"echo, then a closing alert", Server::Echo, bulk.size(), bulk, asio::error::eof, bulk.size()},
      // Writes must wait while the server is not reading, and the reader
      // must go on meanwhile, or the two would stall each other for good.
      {"server talks without listening, then ends without an alert", Server::Speaker, flood.size(), spoken(),
       asio::ssl::error::stream_truncated, flood.size()},
  };
#ifndef _WIN32
  // Wine reports a reset now and then as an orderly end of stream.
  cases.push_back({"server resets", Server::Reset, kBeforeReset, "", asio::error::connection_reset, kBeforeReset});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_read_ = std::make_shared<std::promise<std::size_t>>();
    const std::string& sent = c.server == Server::Speaker ? flood : bulk;
    const auto seen = talk(start_server(c.server, {"IP:127.0.0.1"}), sent.substr(0, c.sent));
    ASSERT_TRUE(seen) << "no end within the time limit";
    ASSERT_FALSE(seen->handshake) << seen->handshake.message();
    EXPECT_EQ(seen->received.size(), c.expected_reply.size());
    EXPECT_TRUE(seen->received == c.expected_reply) << "the bytes differ";
    EXPECT_EQ(seen->read_end, c.read_end) << seen->read_end.message();
    if (c.server != Server::Reset) {
      EXPECT_FALSE(seen->write_error) << seen->write_error.message();
    }
    EXPECT_EQ(server_read(), c.server_read);
  }
}

// A certificate for another address fails the handshake, and the session
// says why, which is what the tunnel's error text is made from.
TEST_F(TlsStreamTest, CertificateForAnotherAddressFailsTheHandshake) {
  const auto seen = talk(start_server(Server::Echo, {"IP:127.0.0.2"}), "");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->handshake);
  EXPECT_EQ(seen->verify_result, X509_V_ERR_IP_ADDRESS_MISMATCH);
  EXPECT_EQ(server_read(), 0u);
}

}  // namespace
