#include "relay_copy.h"

#include <memory>
#include <span>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "platform/limits.h"
#include "relay.h"

namespace relay::copying {

using namespace asio::experimental::awaitable_operators;
using net::tcp;
using Clock = std::chrono::steady_clock;
using net::IoResult;

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kCopyBuffer = 8192;

void shutdown_send(tcp::socket& s) {
  std::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}
void shutdown_send(net::TlsStream& s) { shutdown_send(s.next_layer()); }

void close(tcp::socket& s) {
  std::error_code ignored;
  s.close(ignored);
}
void close(net::TlsStream& s) { close(s.next_layer()); }

bool is_end_of_stream(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

namespace {

// --- reads and writes that finish at once when the socket is ready ----------
//
// A read or write that goes through the run time costs a completion posted to
// the scheduler (often a wake-up of another worker) on top of the system call:
// several times the call itself on loopback. The copy loops therefore first
// try each call directly on the non-blocking socket and wait through the run
// time only when it would block. The same calls exist on Windows (a
// non-blocking socket's recv and send, then an overlapped operation). The TLS
// stream works the same way on its own (tls_stream.h).

bool would_block(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Sockets of a copy are made non-blocking, so that the direct calls never
// wait; asynchronous operations are not affected.
bool allow_direct_calls(tcp::socket& s) {
  std::error_code ec;
  s.non_blocking(true, ec);
  return !ec;
}
// The TLS stream always calls its socket directly.
bool allow_direct_calls(net::TlsStream&) { return true; }

// Bytes read at once, or nothing when the socket has none waiting.
std::optional<IoResult> read_now(tcp::socket& s, asio::mutable_buffer b) {
  std::error_code ec;
  const std::size_t n = s.read_some(b, ec);
  if (would_block(ec)) return std::nullopt;
  return IoResult{ec, n};
}

// Writes what the socket takes at once; the rest is left to the caller.
std::size_t write_now(tcp::socket& s, asio::const_buffer b, std::error_code& ec) {
  std::size_t written = 0;
  while (written < b.size()) {
    written += s.write_some(b + written, ec);
    if (ec) break;
  }
  if (would_block(ec)) ec.clear();
  return written;
}

// One read of a copy loop: at once when the stream has bytes and `at_once`
// allows it, else through the run time.
asio::awaitable<IoResult> read_turn(tcp::socket& s, bool direct, asio::mutable_buffer b, bool at_once) {
  if (direct && at_once)
    if (auto done = read_now(s, b)) co_return *done;
  co_return co_await s.async_read_some(b, use_tuple);
}
asio::awaitable<IoResult> read_turn(net::TlsStream& s, bool, asio::mutable_buffer b, bool at_once) {
  if (!at_once) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return co_await s.read_some(b);
}


// One copy loop's stream with the choice of direct calls made once.
template <class Stream>
struct Leg {
  Stream& stream;
  bool direct;

  asio::awaitable<IoResult> read_some(asio::mutable_buffer b, bool at_once) {
    return read_turn(stream, direct, b, at_once);
  }
  asio::awaitable<IoResult> write_all(asio::const_buffer b) { return copying::write_all(stream, direct, b); }
};

// After this many reads in a row that finished at once, one read goes
// through the run time, so that the other direction and other connections
// on this worker get their turn (128 KiB with 8 KiB buffers).
constexpr unsigned kTurnsBeforeYield = 16;

// Copies until end of stream, then half-closes the other side's sending half.
// An error half-closes it too: the peer on that side would otherwise wait,
// with no idle limit, for bytes from a side that is gone.
template <class From, class To>
asio::awaitable<CopyResult> pump(Leg<From> from, Leg<To> to, std::span<std::uint8_t> buffer,
                                 std::atomic<std::uint64_t>* live) {
  CopyResult result;
  result.live = live;
  for (unsigned turn = 1;; ++turn) {
    const bool at_once = turn % kTurnsBeforeYield != 0;
    auto [read_ec, n] = co_await from.read_some(asio::buffer(buffer.data(), buffer.size()), at_once);
    if (n > 0) {
      auto [write_ec, written] = co_await to.write_all(asio::buffer(buffer.data(), n));
      if (write_ec) {
        result.error = write_ec.message();
        shutdown_send(to.stream);
        co_return result;
      }
      result.add(written);
    }
    if (read_ec) {
      if (!is_end_of_stream(read_ec)) result.error = read_ec.message();
      shutdown_send(to.stream);
      co_return result;
    }
  }
}

// The live counters of a connection listed for the window, or none.
std::atomic<std::uint64_t>* live_up(live::Connection* listed) { return listed ? &listed->up : nullptr; }
std::atomic<std::uint64_t>* live_down(live::Connection* listed) { return listed ? &listed->down : nullptr; }

template <class Remote>
asio::awaitable<Traffic> copy_through_buffers(tcp::socket& client, Remote& remote, live::Connection* listed) {
  // One allocation for both directions, made once per connection.
  std::unique_ptr<std::uint8_t[]> buffers(new std::uint8_t[2 * kCopyBuffer]);
  std::span<std::uint8_t> up_buffer(buffers.get(), kCopyBuffer);
  std::span<std::uint8_t> down_buffer(buffers.get() + kCopyBuffer, kCopyBuffer);
  const Leg<tcp::socket> program_leg{client, allow_direct_calls(client)};
  const Leg<Remote> remote_leg{remote, allow_direct_calls(remote)};
  auto [up, down] = co_await (pump(program_leg, remote_leg, up_buffer, live_up(listed)) &&
                              pump(remote_leg, program_leg, down_buffer, live_down(listed)));
  co_return Traffic{std::move(up), std::move(down)};
}

#ifdef __linux__
// Plain TCP on both legs: the kernel moves the bytes from socket to socket
// through a pipe (splice), without copying them through our buffers. Each
// system call moves up to a pipe's worth instead of 8192 bytes.

constexpr std::size_t kSpliceChunk = 65536;  // a pipe's default capacity

std::atomic<bool> kernel_copy{true};

std::string errno_text(int error) { return std::error_code(error, std::system_category()).message(); }

class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      read_end = fds[0];
      write_end = fds[1];
    } else {
      budget::noting_shortage(std::error_code(errno, std::system_category()));
    }
  }
  Pipe(Pipe&& other) noexcept
      : read_end(std::exchange(other.read_end, -1)), write_end(std::exchange(other.write_end, -1)) {}
  Pipe& operator=(Pipe&& other) noexcept {
    std::swap(read_end, other.read_end);
    std::swap(write_end, other.write_end);
    return *this;
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  bool ok() const { return read_end >= 0; }

  int read_end = -1;
  int write_end = -1;
};

// A pipe is taken while bytes are in flight and given back once drained, so
// that an idle connection holds its two sockets and nothing else. Each thread
// of the run time keeps a few empty ones for the next turn; a pipe that still
// holds bytes is never given back (it closes with its pump). Used only
// between two waits, so always on one thread.
class PipePool {
 public:
  static PipePool& here() {
    thread_local PipePool pool;
    return pool;
  }

  // An empty pipe, or nothing when none can be made (no descriptors left).
  std::optional<Pipe> take() {
    if (!kept_.empty()) {
      std::optional<Pipe> pipe(std::move(kept_.back()));
      kept_.pop_back();
      return pipe;
    }
    std::optional<Pipe> pipe(std::in_place);
    if (!pipe->ok()) return std::nullopt;
    return pipe;
  }

  // Only for a drained pipe.
  void give_back(std::optional<Pipe>& pipe) {
    if (pipe && kept_.size() < budget::kPipesKeptPerThread) kept_.push_back(std::move(*pipe));
    pipe.reset();
  }

 private:
  std::vector<Pipe> kept_;
};

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// Both directions of a kernel copy as one small record with at most one wait
// per direction outstanding: a coroutine per direction, and the group that
// joins them, would keep several frames for every idle connection. Each
// direction has the contract of pump: it counts what reached its `to`,
// half-closes `to` when it ends (end of stream or error), and an error ends
// that direction only. Runs on the connection's strand; `ended` is
// cancelled there once both directions have ended.
class SpliceCopy {
 public:
  SpliceCopy(tcp::socket& client, tcp::socket& remote, asio::steady_timer& ended, live::Connection* listed)
      : up_{client, remote}, down_{remote, client}, ended_(ended) {
    up_.result.live = live_up(listed);
    down_.result.live = live_down(listed);
  }

  void start() {
    turn(up_);
    turn(down_);
  }
  bool finished() const { return up_.done && down_.done; }
  Traffic traffic() { return Traffic{std::move(up_.result), std::move(down_.result)}; }

 private:
  struct Direction {
    Direction(tcp::socket& f, tcp::socket& t) : from(f), to(t) {}
    tcp::socket& from;
    tcp::socket& to;
    CopyResult result;
    std::optional<Pipe> pipe;  // only while bytes are in flight
    std::size_t in_pipe = 0;
    std::unique_ptr<std::uint8_t[]> buffer;  // only while a turn without a pipe writes
    bool done = false;
  };

  // Moves what there is until a socket would block, then waits for it.
  void turn(Direction& d) {
    for (;;) {
      if (d.in_pipe == 0) {
        if (!d.pipe) d.pipe = PipePool::here().take();
        if (!d.pipe) return turn_without_pipe(d);
        const ssize_t n =
            ::splice(d.from.native_handle(), nullptr, d.pipe->write_end, nullptr, kSpliceChunk, kSpliceFlags);
        if (n > 0) {
          d.in_pipe = static_cast<std::size_t>(n);
          continue;
        }
        const int error = n == 0 ? 0 : errno;
        if (error == EINTR) continue;
        // The pipe is empty, so "try again" can only mean the socket has nothing.
        PipePool::here().give_back(d.pipe);
        if (error == EAGAIN) return wait(d, d.from, tcp::socket::wait_read);
        return finish(d, error == 0 ? std::nullopt : std::optional(errno_text(error)));
      }
      const ssize_t m = ::splice(d.pipe->read_end, nullptr, d.to.native_handle(), nullptr, d.in_pipe, kSpliceFlags);
      if (m > 0) {
        d.in_pipe -= static_cast<std::size_t>(m);
        d.result.add(static_cast<std::uint64_t>(m));
        continue;
      }
      if (m < 0 && errno == EINTR) continue;
      if (m == 0 || errno == EAGAIN) return wait(d, d.to, tcp::socket::wait_write);
      return finish(d, errno_text(errno));
    }
  }

  void wait(Direction& d, tcp::socket& socket, tcp::socket::wait_type what) {
    socket.async_wait(what, [this, &d](std::error_code ec) {
      if (ec) return finish(d, ec.message());
      turn(d);
    });
  }

  // No pipe could be made (no descriptor left): what the socket holds now
  // goes through a buffer of our own, kept only while it is written.
  void turn_without_pipe(Direction& d) {
    d.buffer.reset(new std::uint8_t[kCopyBuffer]);
    const auto read = read_now(d.from, asio::buffer(d.buffer.get(), kCopyBuffer));
    if (!read) {
      d.buffer.reset();
      return wait(d, d.from, tcp::socket::wait_read);
    }
    const auto [read_ec, n] = *read;
    if (n == 0) {
      d.buffer.reset();
      return end_of_reading(d, read_ec);
    }
    asio::async_write(d.to, asio::buffer(d.buffer.get(), n),
                      [this, &d, read_ec = read_ec](std::error_code ec, std::size_t written) {
                        d.buffer.reset();
                        d.result.add(written);
                        if (ec) return finish(d, ec.message());
                        if (read_ec) return end_of_reading(d, read_ec);
                        turn(d);
                      });
  }

  void end_of_reading(Direction& d, const std::error_code& ec) {
    finish(d, is_end_of_stream(ec) ? std::nullopt : std::optional(ec.message()));
  }

  void finish(Direction& d, std::optional<std::string> error) {
    // A pipe that still holds bytes is closed, never given back.
    if (d.in_pipe == 0) PipePool::here().give_back(d.pipe);
    d.pipe.reset();
    d.result.error = std::move(error);
    shutdown_send(d.to);
    d.done = true;
    if (finished()) ended_.cancel();
  }

  Direction up_;    // program to remote
  Direction down_;  // remote to program
  asio::steady_timer& ended_;
};

asio::awaitable<Traffic> copy_in_kernel(tcp::socket& client, tcp::socket& remote, live::Connection* listed) {
  if (!kernel_copy.load(std::memory_order_relaxed))
    co_return co_await copy_through_buffers<tcp::socket>(client, remote, listed);
  std::error_code ec;
  client.non_blocking(true, ec);
  if (!ec) remote.non_blocking(true, ec);
  if (ec) co_return co_await copy_through_buffers<tcp::socket>(client, remote, listed);
  net::ignore_broken_pipe();
  asio::steady_timer both_ended(co_await asio::this_coro::executor, Clock::time_point::max());
  SpliceCopy copy(client, remote, both_ended, listed);
  copy.start();
  if (!copy.finished()) co_await both_ended.async_wait(use_tuple);
  co_return copy.traffic();
}
#endif

}  // namespace

asio::awaitable<IoResult> write_all(tcp::socket& s, bool direct, asio::const_buffer b) {
  std::size_t written = 0;
  if (direct) {
    std::error_code ec;
    written = write_now(s, b, ec);
    if (ec || written == b.size()) co_return IoResult{ec, written};
  }
  auto [ec, rest] = co_await asio::async_write(s, b + written, use_tuple);
  co_return IoResult{ec, written + rest};
}
asio::awaitable<IoResult> write_all(net::TlsStream& s, bool, asio::const_buffer b) { return s.write_all(b); }

asio::awaitable<Traffic> copy_both_ways(tcp::socket& client, tcp::socket& remote, live::Connection* listed) {
#ifdef __linux__
  return copy_in_kernel(client, remote, listed);
#else
  return copy_through_buffers(client, remote, listed);
#endif
}

asio::awaitable<Traffic> copy_both_ways(tcp::socket& client, net::TlsStream& remote, live::Connection* listed) {
  return copy_through_buffers(client, remote, listed);
}

}  // namespace relay::copying

namespace relay {

asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> copy_plain(net::tcp::socket& a, net::tcp::socket& b) {
  const copying::Traffic traffic = co_await copying::copy_both_ways(a, b);
  co_return std::pair{traffic.up.bytes, traffic.down.bytes};
}

void set_kernel_copy([[maybe_unused]] bool on) {
#ifdef __linux__
  copying::kernel_copy = on;
#endif
}

}  // namespace relay
