#pragma once
// Real peers for integration tests and benchmarks, all on 127.0.0.1 at ports
// the kernel picks: Debian's microsocks, dante, trojan and v2ray and Python's web
// server as child processes, and small servers of our own on a background
// io_context. Every wait is bounded.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace peers {

namespace fs = std::filesystem;

// A loopback port that was free at the moment of the call.
std::uint16_t free_port();

// True once something accepts TCP connections on 127.0.0.1:port; gives up
// after `limit`.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5));

std::string read_file(const fs::path& path);

// A fresh directory under the system's temporary folder, removed with its
// contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& content) const;

 private:
  fs::path path_;
};

// A child process (argv[0] is an absolute path) with standard output and
// error in `log`. Ended at destruction (SIGTERM, then SIGKILL after 1 s) and
// killed by the kernel if the test process dies first. With `own_group` it
// leads a process group of its own, which holds whatever it forks.
class Child {
 public:
  Child(std::vector<std::string> argv, fs::path log, bool own_group = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool exited();  // reaps the child if it has ended
  pid_t pid() const { return pid_; }
  std::string output() const { return read_file(log_); }

 private:
  pid_t pid_ = -1;
  fs::path log_;
};

// A child that listens on a port handed to it on its command line: the port
// is picked, the child started and waited for; a child that died (the port
// was taken in between) is started again on another port, three tries.
class ListeningChild {
 public:
  ListeningChild() = default;
  bool start(const std::function<std::vector<std::string>(std::uint16_t)>& command, const fs::path& log,
             bool own_group = false);

  bool running() const { return child_ != nullptr; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  std::string output() const { return child_ ? child_->output() : std::string(); }

 private:
  std::unique_ptr<Child> child_;
  std::uint16_t port_ = 0;
};

// microsocks on 127.0.0.1, with a required login when one is given.
class Microsocks {
 public:
  explicit Microsocks(std::optional<std::pair<std::string, std::string>> login = std::nullopt);
  bool running() const { return child_.running(); }
  std::uint16_t port() const { return child_.port(); }
  pid_t pid() const { return child_.pid(); }
  std::string log() const { return child_.output(); }

 private:
  TempDir dir_;
  ListeningChild child_;
};

// Debian's dante-server (danted) on 127.0.0.1, with CONNECT and UDP
// ASSOCIATE. With a login, danted checks it against the system's users: it
// runs in a mount namespace of its own where /etc/passwd and /etc/shadow are
// the test's, holding that one user (needs root; running() is false without).
class Dante {
 public:
  explicit Dante(std::optional<std::pair<std::string, std::string>> login = std::nullopt);
  // danted's main process is not the one started (it forks its own), and it
  // ends its children: it is ended by the pid it writes.
  ~Dante();
  Dante(const Dante&) = delete;
  Dante& operator=(const Dante&) = delete;
  bool running() const { return child_.running(); }
  std::uint16_t port() const { return child_.port(); }
  std::string log() const { return child_.output() + read_file(dir_.path() / "danted.log"); }
  // The proxy gone at once: every process of it killed, so that the kernel
  // closes its connections. Ending its main process is not that: the child
  // serving a session carries on until the client ends it.
  void kill_all();

 private:
  TempDir dir_;
  ListeningChild child_;
};

// Debian's trojan server on 127.0.0.1 with the given certificate and key
// (PEM); strangers' bytes go to 127.0.0.1:fallback_port.
class TrojanServer {
 public:
  TrojanServer(const std::string& cert_pem, const std::string& key_pem, const std::string& password,
               std::uint16_t fallback_port);
  bool running() const { return child_.running(); }
  std::uint16_t port() const { return child_.port(); }
  std::string log() const { return child_.output(); }

 private:
  TempDir dir_;
  ListeningChild child_;
};

// Debian's v2ray as a VLESS server (plain TCP, no flow) on 127.0.0.1 for the
// one user `uuid`, sending what it carries out directly.
class V2rayVless {
 public:
  explicit V2rayVless(const std::string& uuid);
  bool running() const { return child_.running(); }
  std::uint16_t port() const { return child_.port(); }
  std::string log() const { return child_.output(); }

 private:
  TempDir dir_;
  ListeningChild child_;
};

// `python3 -m http.server` on 127.0.0.1 serving `root`.
class WebServer {
 public:
  explicit WebServer(const fs::path& root);
  bool running() const { return child_.running(); }
  std::uint16_t port() const { return child_.port(); }
  std::string log() const { return child_.output(); }

 private:
  TempDir dir_;
  ListeningChild child_;
};

// An echo server on 127.0.0.1 in a Python child process (so that its sockets
// are not the test process's): every byte comes back; the client's end of
// stream closes the connection.
class EchoChild {
 public:
  EchoChild();
  bool running() const { return child_.running(); }
  std::uint16_t port() const { return child_.port(); }
  std::string log() const { return child_.output(); }

 private:
  TempDir dir_;
  ListeningChild child_;
};

// An io_context run by `threads` threads of its own until destruction.
class Background {
 public:
  explicit Background(int threads = 1);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// What one of our servers saw.
struct Tally {
  std::atomic<int> accepted{0};
  std::atomic<std::uint64_t> bytes{0};  // received, over all connections
};

// Servers of our own on 127.0.0.1; each returns its port and runs on `io`
// until it stops.
//
// Echo: sends back every byte, and after the client's end of stream closes.
std::uint16_t start_echo(asio::io_context& io, std::shared_ptr<Tally> tally);
// Silent: takes every connection and holds it, never sending a byte, until
// the client's end of stream.
std::uint16_t start_silent(asio::io_context& io, std::shared_ptr<Tally> tally);
// UDP echo: sends every datagram back to its sender as it came; counts
// datagrams in `accepted` and their bytes.
std::uint16_t start_udp_echo(asio::io_context& io, std::shared_ptr<Tally> tally);
// Resetting: reads `after` bytes, then drops the connection with a reset.
std::uint16_t start_resetting(asio::io_context& io, std::shared_ptr<Tally> tally, std::size_t after);

}  // namespace peers
