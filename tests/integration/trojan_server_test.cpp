// The Trojan client against Debian's real trojan server, and against small
// TLS servers of the test's own where the test must see what the client sent.
// Everything listens on 127.0.0.1 at ports the kernel picks.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "../support/test_bytes.h"
#include "../support/test_pki.h"
#include "trojan.h"
#include "trust.h"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
namespace fs = std::filesystem;

// Run through execv in Child, which does not search PATH, so it must be a full path.
constexpr const char* kTrojanBinary = "/usr/bin/trojan";
// First entry of the server's password list; expect_no_password checks that error texts never
// contain it.
constexpr const char* kPassword = "correct horse battery";
// Passed to net::Target::address as the target for the test's own servers.
constexpr std::uint32_t kLoopback = 0x7F000001;

// --- fixtures shared by every test -------------------------------------------

class TempDir {
 public:
  // The pid and a process-wide counter make names distinct both between TempDirs of one process
  // and between test processes running side by side.
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() / fmt::format("qm-trojan-{}-{}", ::getpid(), counter++);
    fs::create_directories(path_);
  }
  // The error_code overload keeps the destructor from throwing when removal fails.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Creates or truncates the file and returns its full path; write errors are not reported.
  fs::path write(const std::string& name, const std::string& content) const {
    const auto p = path_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  fs::path path_;
};

// One authority the client trusts (added through the trust interface) and one
// it must not, although the variables OpenSSL reads for extra roots name it.
// Set up before the first tunnel connection builds the shared TLS context.
struct Authorities {
  test_pki::Authority trusted{"Quillmesh test CA"};
  test_pki::Authority rogue{"Rogue test CA"};
  TempDir dir;

  // Both variables point at the rogue authority, rogue.pem in dir, so the client must ignore them;
  // add_test_authority failing aborts the process rather than letting tests run without the
  // trusted root.
  Authorities() {
    const auto rogue_file = dir.write("rogue.pem", rogue.pem());
    ::setenv("SSL_CERT_FILE", rogue_file.c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
    if (!trust::add_test_authority(trusted.pem())) std::abort();
  }
};

// Built once on first call, which SetUpTestSuite makes happen before any connection; it lives
// until process exit, and so do its files.
Authorities& authorities() {
  static Authorities a;
  return a;
}

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Bounded: 100 tries 50 ms apart.
bool wait_for_port(std::uint16_t port) {
  // A fresh socket each try; up to 100 tries 50 ms apart, about 5 s.
  asio::io_context io;
  for (int i = 0; i < 100; ++i) {
    tcp::socket s(io);
    std::error_code ec;
    s.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Returns the whole file, or an empty string if it cannot be opened.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A child process with its output in a log file; ended at destruction and
// killed by the kernel if the test process dies first.
class Child {
 public:
  // Argument pointers are built before fork so the child only opens the log, redirects and execs.
  // With O_TRUNC each log starts empty, and stdout and stderr share it; if open fails the child
  // keeps the test's streams. A failed exec leaves through _exit(127), skipping the copied
  // process's destructors and atexit handlers. If fork fails, pid_ is -1 and the destructor does
  // nothing.
  Child(std::vector<std::string> argv, const fs::path& log) : log_(log) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string log_path = log.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  // SIGTERM first, then polling 50 times 20 ms apart; a child still alive after about 1 s gets
  // SIGKILL and a blocking wait.
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {  // up to 1 s, then force
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would signal and reap the same pid twice.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Reads the log as it stands at the time of the call.
  std::string output() const { return read_file(log_); }

 private:
  pid_t pid_ = -1;
  fs::path log_;
};

// Debian's trojan server on 127.0.0.1 with the given certificate.
class TrojanServer {
 public:
  // The server listens on port_ and, per remote_addr/remote_port, passes connections it does not
  // accept to the fallback port. The password list has kPassword and a second entry. Doubled
  // braces are fmt's escape for literal JSON braces.
  TrojanServer(const test_pki::Issued& cert, std::uint16_t fallback_port) : port_(free_port()) {
    const auto cert_file = dir_.write("server.crt", cert.cert);
    const auto key_file = dir_.write("server.key", cert.key);
    const auto config = dir_.write("server.json", fmt::format(R"({{
  "run_type": "server",
  "local_addr": "127.0.0.1",
  "local_port": {},
  "remote_addr": "127.0.0.1",
  "remote_port": {},
  "password": ["{}", "second user"],
  "log_level": 1,
  "ssl": {{"cert": "{}", "key": "{}", "key_password": "", "alpn": ["http/1.1"],
           "reuse_session": true, "session_ticket": false}},
  "tcp": {{"prefer_ipv4": true, "no_delay": true, "keep_alive": true}}
}})",
                                                              port_, fallback_port, kPassword,
                                                              cert_file.string(), key_file.string()));
    // child_ is emplaced only after the config exists; members are destroyed in reverse order, so
    // the process ends before dir_ deletes its files.
    child_.emplace(std::vector<std::string>{kTrojanBinary, "-c", config.string()}, dir_.path() / "trojan.log");
    // False if the port never accepted within about 5 s; log() then shows why.
    ready_ = wait_for_port(port_);
  }
  std::uint16_t port() const { return port_; }
  bool ready() const { return ready_; }
  std::string log() const { return child_->output(); }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::optional<Child> child_;
  bool ready_ = false;
};

// Small servers of the test, run on their own thread.
class Background {
 public:
  // The guard keeps run() from returning while nothing is queued; members start in declaration
  // order, so io_ and work_ exist before the thread runs.
  Background() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  // Dropping the guard alone would not end run() while accept loops wait, so stop() abandons them
  // before the join.
  ~Background() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

tcp::acceptor loopback_acceptor(asio::io_context& io) {
  return tcp::acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
}

// Echoes until a read or write fails (including end of stream), then closes the sending side so
// the peer sees the end.
asio::awaitable<void> echo_one(tcp::socket s) {
  std::array<char, 8192> buf;
  std::error_code ec;
  for (;;) {
    const auto n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(s, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  s.shutdown(tcp::socket::shutdown_send, ec);
}

// Echoes every connection; counts them.
std::uint16_t start_echo(asio::io_context& io, std::shared_ptr<std::atomic<int>> accepted) {
  auto acceptor = loopback_acceptor(io);
  const auto port = acceptor.local_endpoint().port();
  asio::co_spawn(
      io,
      [](tcp::acceptor a, std::shared_ptr<std::atomic<int>> count) -> asio::awaitable<void> {
        for (;;) {
          auto s = co_await a.async_accept(asio::use_awaitable);
          ++*count;
          asio::co_spawn(a.get_executor(), echo_one(std::move(s)), asio::detached);
        }
      }(std::move(acceptor), std::move(accepted)),
      asio::detached);
  return port;
}

// Stands in for the web site a trojan server shows to strangers: records
// what the first connection sent, answers 400 and closes.
constexpr std::string_view kFallbackReply =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Serves one connection only: a single read_some of up to 4096 bytes (empty on error) goes into
// the promise, which is set exactly once. Then comes the fixed 400 reply, and both directions shut
// down.
std::uint16_t start_fallback(asio::io_context& io, std::shared_ptr<std::promise<std::string>> seen) {
  auto acceptor = loopback_acceptor(io);
  const auto port = acceptor.local_endpoint().port();
  asio::co_spawn(
      io,
      [](tcp::acceptor a, std::shared_ptr<std::promise<std::string>> seen) -> asio::awaitable<void> {
        auto s = co_await a.async_accept(asio::use_awaitable);
        std::array<char, 4096> buf;
        std::error_code ec;
        const auto n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        seen->set_value(std::string(buf.data(), ec ? 0 : n));
        co_await asio::async_write(s, asio::buffer(kFallbackReply), asio::redirect_error(asio::use_awaitable, ec));
        s.shutdown(tcp::socket::shutdown_both, ec);
      }(std::move(acceptor), std::move(seen)),
      asio::detached);
  return port;
}

// What a TLS server of our own saw of one client.
struct Seen {
  bool handshake_ok = false;
  // Whether the ClientHello carried a server name extension at all, apart from its value.
  bool sni_sent = false;
  // Name from the completed handshake; empty when none was sent.
  std::string sni;
  bool alpn_offered = false;
  // Negotiated protocol version as SSL_version reports it.
  int version = 0;
  // Bytes the client sent right after the handshake.
  std::string first_bytes;
};

// OpenSSL calls this while processing the ClientHello; it records only whether SNI and ALPN are
// present (data and len are scratch) and always lets the handshake go on.
int record_hello(SSL* ssl, int*, void* arg) {
  auto* seen = static_cast<Seen*>(arg);
  const unsigned char* data = nullptr;
  std::size_t len = 0;
  seen->sni_sent = SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &len) == 1;
  seen->alpn_offered =
      SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data, &len) == 1;
  return SSL_CLIENT_HELLO_SUCCESS;
}

// A one-connection TLS server that records the greeting and the first
// `expect` bytes after the handshake.
std::uint16_t start_tls_server(asio::io_context& io, const test_pki::Issued& cert, int max_version,
                               std::size_t expect, std::shared_ptr<std::promise<Seen>> out) {
  // The context is shared with the coroutine so it outlives this function; seen is shared too,
  // since OpenSSL keeps a raw pointer to it for the callback.
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(cert.cert));
  ctx->use_private_key(asio::buffer(cert.key), asio::ssl::context::pem);
  // Caps the server's version, which lets a test force TLS 1.2 and check that the client falls
  // back to it.
  SSL_CTX_set_max_proto_version(ctx->native_handle(), max_version);
  auto seen = std::make_shared<Seen>();
  SSL_CTX_set_client_hello_cb(ctx->native_handle(), record_hello, seen.get());
  auto acceptor = loopback_acceptor(io);
  const auto port = acceptor.local_endpoint().port();
  asio::co_spawn(
      io,
      [](tcp::acceptor a, std::shared_ptr<asio::ssl::context> ctx, std::shared_ptr<Seen> seen, std::size_t expect,
         std::shared_ptr<std::promise<Seen>> out) -> asio::awaitable<void> {
        // Accepts one connection only.
        asio::ssl::stream<tcp::socket> s(co_await a.async_accept(asio::use_awaitable), *ctx);
        std::error_code ec;
        co_await s.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
          seen->handshake_ok = true;
          if (const char* name = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name)) seen->sni = name;
          seen->version = SSL_version(s.native_handle());
          std::string bytes(expect, '\0');
          // async_read waits for exactly expect bytes unless an error comes first; resize keeps
          // only what arrived.
          const auto n = co_await asio::async_read(s, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
          bytes.resize(n);
          seen->first_bytes = bytes;
        }
        // Set whether or not the handshake worked, so the waiting test gets a value either way;
        // handshake_ok tells the cases apart.
        out->set_value(*seen);
        std::array<char, 256> sink;
        // Keeps the connection open, discarding input, until the client closes or fails; skipped
        // when the handshake failed, since ec is already set.
        while (!ec) {
          co_await s.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        }
      }(std::move(acceptor), ctx, seen, expect, std::move(out)),
      asio::detached);
  return port;
}

// Accepts TCP connections and counts them; closes each at once when told to,
// else holds it until the peer goes.
std::uint16_t start_plain(asio::io_context& io, std::shared_ptr<std::atomic<int>> accepted, bool close_at_once) {
  auto acceptor = loopback_acceptor(io);
  const auto port = acceptor.local_endpoint().port();
  asio::co_spawn(
      io,
      [](tcp::acceptor a, std::shared_ptr<std::atomic<int>> count, bool close_at_once) -> asio::awaitable<void> {
        for (;;) {
          auto s = co_await a.async_accept(asio::use_awaitable);
          ++*count;
          if (close_at_once) continue;  // the socket closes here
          asio::co_spawn(
              a.get_executor(),
              [](tcp::socket s) -> asio::awaitable<void> {
                std::array<char, 4096> sink;
                std::error_code ec;
                while (!ec) co_await s.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
              }(std::move(s)),
              asio::detached);
        }
      }(std::move(acceptor), std::move(accepted), close_at_once),
      asio::detached);
  return port;
}

using Tunnel = std::unique_ptr<net::TlsStream>;

// The client side runs on the test's own io_context, a bounded time per step.
class TunnelTest : public ::testing::Test {
 protected:
  // Builds the authorities before any test in the suite connects, as Authorities requires.
  static void SetUpTestSuite() { authorities(); }

  template <class T>
  std::optional<T> run(asio::awaitable<T> task) {
    // nullopt comes back if the task did not finish within 20 s.
    std::optional<T> out;
    asio::co_spawn(
        client_,
        [](asio::awaitable<T> task, std::optional<T>* out) -> asio::awaitable<void> {
          out->emplace(co_await std::move(task));
        }(std::move(task), &out),
        asio::detached);
    // client_ ran out of work in the previous call, so it must be restarted; run_for returns when
    // the task is done or after 20 s.
    client_.restart();
    client_.run_for(20s);
    return out;
  }

  Result<Tunnel> connect(TrojanCfg cfg, net::Target target) {
    auto r = run(trojan::connect(std::move(cfg), std::move(target)));
    // A timeout becomes a failed Result carrying this text.
    if (!r) return fail("test: trojan::connect did not finish within 20 s");
    return std::move(*r);
  }

  // Writes `data`, then reads until `want` bytes came back or the stream ended.
  std::string exchange(net::TlsStream& s, std::string data, std::size_t want) {
    auto r = run([](net::TlsStream& s, std::string data, std::size_t want) -> asio::awaitable<std::string> {
      // Nothing is written for empty data, so the call can merely read what the server sends
      // unasked.
      if (!data.empty()) {
        const auto [ec, n] = co_await s.write_all(asio::buffer(data));
        if (ec) co_return "write failed: " + ec.message();
      }
      std::string got;
      std::array<char, 8192> buf;
      while (got.size() < want) {
        const auto [ec, n] = co_await s.read_some(asio::buffer(buf));
        // n bytes are appended before ec is checked, so data that arrives along with an error or
        // end of stream is kept; a want of SIZE_MAX therefore reads to the end of the stream.
        got.append(buf.data(), n);
        if (ec) break;
      }
      co_return got;
    }(s, std::move(data), want));
    return r ? *r : std::string("test: exchange did not finish within 20 s");
  }

  static TrojanCfg cfg(std::string server, std::uint16_t port, std::optional<std::string> sni = std::nullopt,
                       std::string password = kPassword) {
    TrojanCfg c;
    c.server = std::move(server);
    c.port = port;
    c.password = std::move(password);
    c.sni = std::move(sni);
    return c;
  }

  // An empty password is skipped because find("") always matches at position 0.
  static void expect_no_password(const std::string& text, const std::string& password) {
    if (!password.empty()) {
      EXPECT_EQ(text.find(password), std::string::npos) << text;
    }
  }

  // servers_ is declared last, so its thread is joined before client_ is destroyed.
  asio::io_context client_;
  Background servers_;
};

// --- against Debian's trojan server -----------------------------------------

class TrojanServerTest : public TunnelTest {
 protected:
  // gtest builds a fresh fixture per test, so each test gets new echo and fallback servers, a
  // zeroed counter and an unset promise.
  void SetUp() override {
    echo_port_ = start_echo(servers_.io(), echo_accepted_);
    fallback_port_ = start_fallback(servers_.io(), fallback_seen_);
  }

  std::unique_ptr<TrojanServer> server(const test_pki::Issued& cert) {
    auto s = std::make_unique<TrojanServer>(cert, fallback_port_);
    // EXPECT, not ASSERT: the test goes on, and the later connect failure prints the server log.
    EXPECT_TRUE(s->ready()) << "trojan server did not start:\n" << s->log();
    return s;
  }

  test_pki::Issued usual_cert() {
    // Covers the address, the name localhost and tunnel.test, so the server name and an SNI can
    // each be checked against the certificate.
    return authorities().trusted.issue({"DNS:tunnel.test", "DNS:localhost", "IP:127.0.0.1"});
  }

  std::uint16_t echo_port_ = 0;
  std::uint16_t fallback_port_ = 0;
  std::shared_ptr<std::atomic<int>> echo_accepted_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::promise<std::string>> fallback_seen_ = std::make_shared<std::promise<std::string>>();
};

TEST_F(TrojanServerTest, CarriesBytesBothWaysToAnAddressTarget) {
  // Only this test skips the remaining steps when the trojan binary is absent.
  ASSERT_TRUE(fs::exists(kTrojanBinary)) << "Debian package trojan is not installed";
  auto srv = server(usual_cert());
  auto tunnel = connect(cfg("127.0.0.1", srv->port()), net::Target::address(kLoopback, echo_port_));
  ASSERT_TRUE(tunnel) << tunnel.error() << "\n" << srv->log();

  // More than one TLS record and more than one copy buffer each way.
  const std::string data = test_bytes::pseudo_random(200 * 1024);
  EXPECT_EQ(exchange(**tunnel, data, data.size()), data);
  // Exactly one connection reached the echo server through the tunnel.
  EXPECT_EQ(echo_accepted_->load(), 1);
}

TEST_F(TrojanServerTest, ReachesANamedTargetThroughTheServer) {
  // Python's web server as the site; the tunnel server resolves the name.
  TempDir site;
  // This text is looked for right after the blank line that ends the HTTP headers.
  site.write("hello.txt", "привет через туннель\n");
  const auto web_port = free_port();
  Child web({"/usr/bin/python3", "-m", "http.server", std::to_string(web_port), "--bind", "127.0.0.1", "--directory",
             site.path().string()},
            site.path() / "web.log");
  ASSERT_TRUE(wait_for_port(web_port)) << "python3 http.server did not start";
  auto srv = server(usual_cert());

  auto tunnel = connect(cfg("127.0.0.1", srv->port()), net::Target::name("localhost", web_port));
  ASSERT_TRUE(tunnel) << tunnel.error() << "\n" << srv->log();
  // An HTTP/1.0 reply ends with the server closing, so reading up to SIZE_MAX stops at the end of
  // the stream.
  const auto reply = exchange(**tunnel, "GET /hello.txt HTTP/1.0\r\nHost: localhost\r\n\r\n", SIZE_MAX);
  // rfind with position 0 is a starts-with test.
  EXPECT_EQ(reply.rfind("HTTP/1.0 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\n\r\nпривет через туннель\n"), std::string::npos) << reply;
}

// A wrong password is not noticed by the client: the server hands the bytes
// to its fallback site, whose answer is what the stream then carries.
TEST_F(TrojanServerTest, WrongPasswordEndsAtTheServersFallbackSite) {
  auto srv = server(usual_cert());
  const auto target = net::Target::address(kLoopback, echo_port_);
  auto tunnel = connect(cfg("127.0.0.1", srv->port(), std::nullopt, "not the password"), target);
  ASSERT_TRUE(tunnel) << tunnel.error();

  // connect already sent the header; nothing more is written, and the stream carries only the
  // fallback's reply.
  const auto reply = exchange(**tunnel, "", SIZE_MAX);
  EXPECT_EQ(reply, kFallbackReply);
  auto seen = fallback_seen_->get_future();
  ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
  // The exact bytes the client sends for this password and target; the fallback seeing exactly
  // these shows the server passed them on unchanged.
  const auto header = trojan::request_header("not the password", target).value();
  EXPECT_EQ(seen.get(), std::string(header.begin(), header.end()));
  // The echo target was never reached.
  EXPECT_EQ(echo_accepted_->load(), 0);
}

// from_days and to_days set the validity window passed to issue(); rogue picks the untrusted
// authority; an empty error means the tunnel must work.
struct CertCase {
  const char* what;
  std::vector<std::string> names;
  bool rogue = false;
  long from_days = -1;
  long to_days = 30;
  std::string server;  // "127.0.0.1" or "localhost"
  std::optional<std::string> sni;
  std::string error;  // empty: the tunnel works
};

TEST_F(TrojanServerTest, CertificateChecks) {
  const std::string not_secured = "защищённое соединение с 127.0.0.1 не установилось: ";
  const std::vector<CertCase> cases = {
      {"address server, certificate for that address", {"IP:127.0.0.1"}, false, -1, 30, "127.0.0.1", {}, ""},
      {"named server, certificate for the name", {"DNS:localhost"}, false, -1, 30, "localhost", {}, ""},
      {"sni other than the server", {"DNS:tunnel.test"}, false, -1, 30, "127.0.0.1", "tunnel.test", ""},
      {"address server, certificate for a name only",
       {"DNS:tunnel.test"}, false, -1, 30, "127.0.0.1", {},
       not_secured + "сертификат сервера выдан на другой адрес"},
      {"sni not in the certificate: the message names the server",
       {"DNS:tunnel.test", "IP:127.0.0.1"}, false, -1, 30, "127.0.0.1", "other.test",
       not_secured + "сертификат сервера выдан на другое имя"},
      {"authority outside the trusted set, though SSL_CERT_FILE names it",
       {"IP:127.0.0.1", "DNS:tunnel.test"}, true, -1, 30, "127.0.0.1", {},
       not_secured + "сертификат сервера выдан неизвестным удостоверяющим центром"},
      {"expired certificate", {"IP:127.0.0.1"}, false, -30, -1, "127.0.0.1", {},
       not_secured + "срок действия сертификата сервера истёк"},
  };
  // Each case gets a server with its own certificate; an ASSERT failure in one case skips the
  // cases after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto& ca = c.rogue ? authorities().rogue : authorities().trusted;
    auto srv = server(ca.issue(c.names, c.from_days, c.to_days));
    auto tunnel = connect(cfg(c.server, srv->port(), c.sni), net::Target::address(kLoopback, echo_port_));
    if (c.error.empty()) {
      ASSERT_TRUE(tunnel) << tunnel.error() << "\n" << srv->log();
      EXPECT_EQ(exchange(**tunnel, "ping", 4), "ping");
    } else {
      ASSERT_FALSE(tunnel);
      EXPECT_EQ(tunnel.error(), c.error);
      // Certificate errors must not leak the password into the message.
      expect_no_password(tunnel.error(), kPassword);
    }
  }
}

// --- against TLS servers of the test -------------------------------------------

class TunnelClientTest : public TunnelTest {};

struct HelloCase {
  const char* what;
  std::vector<std::string> names;
  std::string server;
  std::optional<std::string> sni;
  // An empty expected_sni means no server name extension was sent.
  std::optional<std::string> expected_sni;  // empty: no server name extension
};

TEST_F(TunnelClientTest, GreetingCarriesTheTlsNameAndThenTheHeader) {
  const std::vector<HelloCase> cases = {
      {"address literal: no server name", {"IP:127.0.0.1"}, "127.0.0.1", {}, {}},
      {"sni given: it is sent", {"DNS:tunnel.test"}, "127.0.0.1", "tunnel.test", "tunnel.test"},
      {"named server: its name is sent", {"DNS:localhost"}, "localhost", {}, "localhost"},
      {"trailing dot is not sent", {"DNS:tunnel.test"}, "127.0.0.1", "tunnel.test.", "tunnel.test"},
  };
  const auto target = net::Target::name("example.com", 443);
  // The server reads exactly this many bytes after the handshake and compares them.
  const auto header = trojan::request_header(kPassword, target).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto seen = std::make_shared<std::promise<Seen>>();
    const auto port = start_tls_server(servers_.io(), authorities().trusted.issue(c.names), TLS1_3_VERSION,
                                       header.size(), seen);
    auto tunnel = connect(cfg(c.server, port, c.sni), target);
    ASSERT_TRUE(tunnel) << tunnel.error();
    auto f = seen->get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    const Seen s = f.get();
    EXPECT_TRUE(s.handshake_ok);
    // Covers the address server (no extension) and a trailing-dot SNI sent without the dot.
    EXPECT_EQ(s.sni_sent, c.expected_sni.has_value());
    EXPECT_EQ(s.sni, c.expected_sni.value_or(""));
    // The client offers no ALPN in any of these cases.
    EXPECT_FALSE(s.alpn_offered);
    EXPECT_EQ(s.version, TLS1_3_VERSION);
    // The header is the first data after the handshake, with nothing before it.
    EXPECT_EQ(s.first_bytes, std::string(header.begin(), header.end()));
  }
}

TEST_F(TunnelClientTest, WorksWithATls12OnlyServer) {
  auto seen = std::make_shared<std::promise<Seen>>();
  const auto target = net::Target::address(0xCB007107, 443);
  const auto header = trojan::request_header(kPassword, target).value();
  // Capped at TLS 1.2, so the client must negotiate down and still send the same header.
  const auto port = start_tls_server(servers_.io(), authorities().trusted.issue({"IP:127.0.0.1"}),
                                     TLS1_2_VERSION, header.size(), seen);
  auto tunnel = connect(cfg("127.0.0.1", port), target);
  ASSERT_TRUE(tunnel) << tunnel.error();
  auto f = seen->get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  const Seen s = f.get();
  EXPECT_EQ(s.version, TLS1_2_VERSION);
  EXPECT_EQ(s.first_bytes, std::string(header.begin(), header.end()));
}

TEST_F(TunnelClientTest, ServerClosingDuringHandshake) {
  auto accepted = std::make_shared<std::atomic<int>>(0);
  // A plain TCP server that closes at once: TCP connects, then the TLS handshake hits end of
  // stream.
  const auto port = start_plain(servers_.io(), accepted, true);
  auto tunnel = connect(cfg("127.0.0.1", port), net::Target::address(kLoopback, 80));
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error(),
            "защищённое соединение с 127.0.0.1 не установилось: сервер закрыл соединение во время рукопожатия");
  // Exactly one TCP connection, so the client made no retry.
  EXPECT_EQ(accepted->load(), 1);
}

struct SettingCase {
  const char* what;
  std::string server;  // "{port}" is replaced by a listening port
  std::string password;
  std::optional<std::string> sni;
  std::string error;
  // 0 when the settings are refused before connecting; the SNI cases expect 1, since the check
  // runs after the TCP connection.
  int connections;  // how many TCP connections the server must have seen
};

TEST_F(TunnelClientTest, SettingsThatCannotWork) {
  const std::vector<SettingCase> cases = {
      {"no server", "", kPassword, {}, "туннель не настроен: нужны адрес сервера и пароль", 0},
      {"no password", "127.0.0.1", "", {}, "туннель не настроен: нужны адрес сервера и пароль", 0},
      {"empty sni", "127.0.0.1", kPassword, "", "«» не годится как имя сервера для TLS", 1},
      {"sni with a space", "127.0.0.1", kPassword, "bad name", "«bad name» не годится как имя сервера для TLS", 1},
      {"sni with brackets", "127.0.0.1", kPassword, "[::1]", "«[::1]» не годится как имя сервера для TLS", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto accepted = std::make_shared<std::atomic<int>>(0);
    const auto port = start_plain(servers_.io(), accepted, false);
    auto tunnel = connect(cfg(c.server, port, c.sni, c.password), net::Target::address(kLoopback, 80));
    ASSERT_FALSE(tunnel);
    EXPECT_EQ(tunnel.error(), c.error);
    std::this_thread::sleep_for(100ms);  // let a stray connection reach the acceptor
    EXPECT_EQ(accepted->load(), c.connections);
  }
}

TEST_F(TunnelClientTest, TargetNameTooLongForTheHeaderIsRefusedBeforeConnecting) {
  auto accepted = std::make_shared<std::atomic<int>>(0);
  const auto port = start_plain(servers_.io(), accepted, false);
  // 250 + 8 = 258 bytes, over the 255-byte limit, so the header cannot be built and no connection
  // is made.
  const std::string name = std::string(250, 'a') + ".example";
  auto tunnel = connect(cfg("127.0.0.1", port), net::Target::name(name, 443));
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error(), "имя хоста длиннее 255 байт");
  std::this_thread::sleep_for(100ms);  // let a stray connection reach the acceptor
  EXPECT_EQ(accepted->load(), 0);
}

TEST_F(TunnelClientTest, UnreachableServer) {
  const auto port = free_port();  // nothing listens there
  auto tunnel = connect(cfg("127.0.0.1", port), net::Target::address(kLoopback, 80));
  ASSERT_FALSE(tunnel);
  const std::string prefix = fmt::format("сервер 127.0.0.1:{} недоступен: ", port);
  // The message starts with the server and port, followed by a non-empty system reason checked on
  // the next line.
  EXPECT_EQ(tunnel.error().rfind(prefix, 0), 0u) << tunnel.error();
  EXPECT_GT(tunnel.error().size(), prefix.size());
  expect_no_password(tunnel.error(), kPassword);
}

}  // namespace
