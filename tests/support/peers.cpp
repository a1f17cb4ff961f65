/*
 * Test peers for the integration tests. In-process loopback servers run as asio coroutines on a
 * caller's io_context: a TCP echo, a silent reader, a resetter after N bytes, and a UDP echo. Each
 * counts connections and bytes in a shared Tally. External servers are started through
 * ListeningChild, which picks a free port, builds the command for it, and waits until the port
 * accepts connections, retrying on a new port. TempDir, Child and Background own a folder, a
 * process and io threads, and clean each up in their destructors.
 */
#include "peers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

namespace peers {

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// as_tuple makes each awaited operation return its error code in a tuple instead of throwing, so a
// coroutine can end quietly on a closed socket.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
const auto kLoopback = asio::ip::address_v4::loopback();

// Number of ports ListeningChild::start tries before giving up.
constexpr int kStartTries = 3;

// Port 0 lets the kernel choose a free loopback port.
tcp::acceptor loopback_acceptor(asio::io_context& io) { return tcp::acceptor(io, tcp::endpoint(kLoopback, 0)); }

// Accepts until the io_context stops; `serve` runs once per connection.
template <class Serve>
std::uint16_t start_server(asio::io_context& io, std::shared_ptr<Tally> tally, Serve serve) {
  auto acceptor = std::make_shared<tcp::acceptor>(loopback_acceptor(io));
  const auto port = acceptor->local_endpoint().port();
  asio::co_spawn(
      io,
      [acceptor, tally, serve]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor->async_accept(kNoThrow);
          if (ec) co_return;
          ++tally->accepted;
          asio::co_spawn(acceptor->get_executor(), serve(std::move(socket), tally), asio::detached);
        }
      },
      asio::detached);
  return port;
}

// Writes back each chunk before reading the next. Bytes that came with an error are still counted
// and echoed before the loop ends. After the peer closes, shutting down the send side lets the
// peer see end-of-stream.
asio::awaitable<void> echo_one(tcp::socket socket, std::shared_ptr<Tally> tally) {
  std::array<char, 65536> buffer;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kNoThrow);
    tally->bytes += n;
    if (n > 0) {
      auto [wec, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), kNoThrow);
      if (wec) co_return;
    }
    if (ec) break;
  }
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Reads and discards everything and never sends, until the peer closes or an error occurs.
asio::awaitable<void> hold_one(tcp::socket socket, std::shared_ptr<Tally> tally) {
  std::array<char, 4096> sink;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kNoThrow);
    tally->bytes += n;
    if (ec) co_return;
  }
}

// Reads exactly `after` bytes, or fewer if the peer closes first. Linger on with a zero timeout
// then makes close() send a reset instead of a normal end-of-stream.
asio::awaitable<void> reset_after(tcp::socket socket, std::shared_ptr<Tally> tally, std::size_t after) {
  std::vector<char> wanted(after);
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(wanted), kNoThrow);
  tally->bytes += n;
  std::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

}  // namespace

// The probe acceptor closes on return, so the port is only likely to be free. Another process may
// take it first, which is why ListeningChild::start retries.
std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(kLoopback, 0));
  return probe.local_endpoint().port();
}

// The do-while tries at least once even with a zero limit, then retries every 20 ms until the
// limit passes.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit) {
  asio::io_context io;
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    tcp::socket s(io);
    std::error_code ec;
    s.connect(tcp::endpoint(kLoopback, port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// Reads in binary mode. An absent or unreadable file gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The pid plus a per-process counter keeps folder names distinct across processes and instances.
TempDir::TempDir() {
  static std::atomic<int> counter{0};
  path_ = fs::temp_directory_path() / fmt::format("qm-peers-{}-{}", ::getpid(), counter++);
  fs::create_directories(path_);
}

// Errors are ignored so a destructor never throws.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& name, const std::string& content) const {
  const auto p = path_ / name;
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

// argv is prepared before fork, so the child only calls setpgid, prctl, open, dup2 and exec.
// PR_SET_PDEATHSIG kills the child if the test process dies. The log is truncated, created 0600,
// and receives both stdout and stderr. Exit code 127 marks a failed exec.
Child::Child(std::vector<std::string> argv, fs::path log, bool own_group) : log_(std::move(log)) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string log_path = log_.string();
  pid_ = ::fork();
  if (pid_ == 0) {
    if (own_group) ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Opens the log in the child itself, so each child writes its own file.
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // Also here, so that the group exists before the caller signals it.
  if (own_group && pid_ > 0) ::setpgid(pid_, pid_);
}

// Sends SIGTERM, then polls every 20 ms for 1 s. Only then does it send SIGKILL and wait blocking,
// so the child is always reaped.
Child::~Child() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 50; ++i) {  // up to 1 s, then force
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// Reaps the child if it has ended and sets pid_ to -1, so the destructor does not signal a pid
// that may be reused.
bool Child::exited() {
  if (pid_ <= 0) return true;
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    return true;
  }
  return false;
}

// Each try takes a new free port, builds the command for it and starts a child. It then polls the
// port in 50 ms rounds for up to 5 s while the child lives. A child that exits early, for example
// because the port was taken, makes the loop end, and the unique_ptr stops that child before the
// next try. After kStartTries failures it returns false.
bool ListeningChild::start(const std::function<std::vector<std::string>(std::uint16_t)>& command,
                           const fs::path& log, bool own_group) {
  for (int tries = 0; tries < kStartTries; ++tries) {
    const auto port = free_port();
    auto child = std::make_unique<Child>(command(port), log, own_group);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until && !child->exited()) {
      if (wait_for_port(port, 50ms)) {
        child_ = std::move(child);
        port_ = port;
        return true;
      }
    }
  }
  return false;
}

// With a login, the user and password flags are added.
Microsocks::Microsocks(std::optional<std::pair<std::string, std::string>> login) {
  child_.start(
      [&](std::uint16_t port) {
        std::vector<std::string> argv{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
        if (login) argv.insert(argv.end(), {"-u", login->first, "-P", login->second});
        return argv;
      },
      dir_.path() / "microsocks.log");
}

// A login needs root, because the bind mounts below need it; without root the constructor returns
// and nothing is started. openssl reads the password from stdin, so it never appears on a command
// line. The fixed salt gives the same hash for the same password. The daemon then runs in a new
// mount namespace (unshare -m) where the written passwd and shadow files are bind-mounted over
// /etc, so only this process sees the test user.
Dante::Dante(std::optional<std::pair<std::string, std::string>> login) {
  if (login && ::geteuid() != 0) return;
  const std::string method = login ? "username" : "none";
  std::vector<std::string> prefix;
  if (login) {
    // The one hash this test user gets; the salt is fixed, the password the caller's.
    std::string hash;
    {
      const std::string command = fmt::format("/usr/bin/openssl passwd -6 -salt qmtestsalt -stdin > {}",
                                              (dir_.path() / "hash").string());
      FILE* pipe = ::popen(command.c_str(), "w");
      if (!pipe) return;
      std::fputs(login->second.c_str(), pipe);
      if (::pclose(pipe) != 0) return;
      hash = read_file(dir_.path() / "hash");
      while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    }
    const auto passwd = dir_.write("passwd", fmt::format("root:x:0:0:root:/root:/bin/sh\n"
                                                         "nobody:x:65534:65534:nobody:/nonexistent:/bin/false\n"
                                                         "{}:x:4242:4242::/nonexistent:/bin/false\n",
                                                         login->first));
    const auto shadow = dir_.write("shadow", fmt::format("root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n"
                                                         "{}:{}:19000:0:99999:7:::\n",
                                                         login->first, hash));
    // "danted" becomes $0 for `sh -c`, so "$@" expands to the daemon's command line that follows
    // the prefix.
    prefix = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
              fmt::format("mount --bind {} /etc/passwd && mount --bind {} /etc/shadow && exec \"$@\"",
                          passwd.string(), shadow.string()),
              "danted"};
  }
  // Started in its own process group (the final true), so kill_all can signal the daemon and every
  // child it forks.
  child_.start(
      [&](std::uint16_t port) {
        const auto config = dir_.write("danted.conf", fmt::format(R"(logoutput: {}
internal: 127.0.0.1 port = {}
external: 127.0.0.1
clientmethod: none
socksmethod: {}
user.privileged: root
user.unprivileged: nobody
client pass {{
  from: 127.0.0.0/8 to: 0.0.0.0/0
}}
socks pass {{
  from: 127.0.0.0/8 to: 0.0.0.0/0
  command: connect udpassociate udpreply
  log: error
}}
)",
                                                                  (dir_.path() / "danted.log").string(), port,
                                                                  method));
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), {"/usr/sbin/danted", "-f", config.string(), "-p", (dir_.path() / "danted.pid").string()});
        return argv;
      },
      dir_.path() / "danted.out", true);
}

// The pid comes from the file the daemon writes through -p. atoi gives 0 for an empty file, and
// the pid > 1 check then skips the signal. ended() uses WNOWAIT to see an exit without reaping. If
// waitid fails, kill(pid, 0) tells whether the process still exists.
Dante::~Dante() {
  const std::string text = read_file(dir_.path() / "danted.pid");
  const int pid = std::atoi(text.c_str());
  // The main process is our child: looked at without reaping it, so that its
  // group keeps its number for kill_all.
  const auto ended = [pid] {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return ::kill(pid, 0) != 0;
    return info.si_pid == pid;
  };
  if (pid > 1) {
    ::kill(pid, SIGTERM);
    // Its children end with it; wait for the main process, 3 s at most.
    for (int i = 0; i < 300 && !ended(); ++i) std::this_thread::sleep_for(10ms);
  }
  // A child still serving a session outlives the main process: none is left behind.
  kill_all();
}

// A negative pid signals the whole process group led by the child.
void Dante::kill_all() {
  if (child_.pid() > 0) ::kill(-child_.pid(), SIGKILL);
}

TrojanServer::TrojanServer(const std::string& cert_pem, const std::string& key_pem, const std::string& password,
                           std::uint16_t fallback_port) {
  const auto cert = dir_.write("server.crt", cert_pem);
  const auto key = dir_.write("server.key", key_pem);
  child_.start(
      [&](std::uint16_t port) {
        const auto config = dir_.write("server.json", fmt::format(R"({{
  "run_type": "server",
  "local_addr": "127.0.0.1",
  "local_port": {},
  "remote_addr": "127.0.0.1",
  "remote_port": {},
  "password": ["{}"],
  "log_level": 1,
  "ssl": {{"cert": "{}", "key": "{}", "key_password": "", "alpn": ["http/1.1"],
           "reuse_session": true, "session_ticket": false}},
  "tcp": {{"prefer_ipv4": true, "no_delay": true, "keep_alive": true}}
}})",
                                                                  port, fallback_port, password, cert.string(),
                                                                  key.string()));
        return std::vector<std::string>{"/usr/bin/trojan", "-c", config.string()};
      },
      dir_.path() / "trojan.log");
}

// One VLESS inbound on the chosen port that accepts only `uuid`, with a direct outbound.
V2rayVless::V2rayVless(const std::string& uuid) {
  child_.start(
      [&](std::uint16_t port) {
        const auto config = dir_.write("v2ray.json", fmt::format(R"({{
  "log": {{"loglevel": "warning"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "vless",
                 "settings": {{"clients": [{{"id": "{}"}}], "decryption": "none"}},
                 "streamSettings": {{"network": "tcp"}}}}],
  "outbounds": [{{"protocol": "freedom"}}]
}})",
                                                                 port, uuid));
        return std::vector<std::string>{"/usr/bin/v2ray", "-config", config.string()};
      },
      dir_.path() / "v2ray.log");
}

// Python's http.server bound to loopback, serving files from `root`.
WebServer::WebServer(const fs::path& root) {
  child_.start(
      [&](std::uint16_t port) {
        return std::vector<std::string>{"/usr/bin/python3", "-m",          "http.server", std::to_string(port),
                                        "--bind",           "127.0.0.1",   "--directory", root.string()};
      },
      dir_.path() / "web.log");
}

// An asyncio echo server in its own process, with a backlog of 1024 so that many connections can
// wait to be accepted at once.
EchoChild::EchoChild() {
  static constexpr const char* kScript = R"(
import asyncio, sys

async def serve(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except OSError:
        pass
    finally:
        writer.close()

async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", int(sys.argv[1]), backlog=1024)
    async with server:
        await server.serve_forever()

asyncio.run(main())
)";
  child_.start(
      [](std::uint16_t port) {
        return std::vector<std::string>{"/usr/bin/python3", "-c", kScript, std::to_string(port)};
      },
      dir_.path() / "echo.log");
}

// The work guard keeps io_.run() from returning while no work is queued, so the threads stay until
// destruction.
Background::Background(int threads) : work_(asio::make_work_guard(io_)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

// Drops the guard, stops the context and joins every thread.
Background::~Background() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

// Each datagram adds one to accepted and its size to bytes, then is sent back to its sender, with
// send errors ignored. operation_aborted ends the coroutine; any other receive error is skipped
// and receiving goes on.
std::uint16_t start_udp_echo(asio::io_context& io, std::shared_ptr<Tally> tally) {
  auto socket = std::make_shared<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = socket->local_endpoint().port();
  asio::co_spawn(
      io,
      [socket, tally]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buffer(65536);
        for (;;) {
          asio::ip::udp::endpoint from;
          auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), from,
                                                             asio::experimental::as_tuple(asio::use_awaitable));
          if (ec == asio::error::operation_aborted) co_return;
          if (ec) continue;
          tally->accepted.fetch_add(1);
          tally->bytes.fetch_add(n);
          std::error_code ignored;
          socket->send_to(asio::buffer(buffer.data(), n), from, 0, ignored);
        }
      },
      asio::detached);
  return port;
}

// TCP echo: everything each connection sends comes back.
std::uint16_t start_echo(asio::io_context& io, std::shared_ptr<Tally> tally) {
  return start_server(io, std::move(tally), echo_one);
}

// Accepts and reads but never answers.
std::uint16_t start_silent(asio::io_context& io, std::shared_ptr<Tally> tally) {
  return start_server(io, std::move(tally), hold_one);
}

// Resets each connection after it has received `after` bytes.
std::uint16_t start_resetting(asio::io_context& io, std::shared_ptr<Tally> tally, std::size_t after) {
  return start_server(io, std::move(tally),
                      [after](tcp::socket socket, std::shared_ptr<Tally> t) { return reset_after(std::move(socket), t, after); });
}

}  // namespace peers
