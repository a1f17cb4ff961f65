#pragma once
// The relay's copy loops, kept apart from the rest of the relay so that a
// change on either side compiles alone: both directions of a connection
// until both have ended, in the kernel (splice, Linux, plain TCP on both
// legs) or through two 8 KiB buffers, counting what moved for the journal
// and, while the connection is listed, for the window.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>

#include "live.h"
#include "net.h"
#include "tls_stream.h"

namespace relay::copying {

struct CopyResult {
  std::uint64_t bytes = 0;
  std::optional<std::string> error;
  std::atomic<std::uint64_t>* live = nullptr;  // the window's counter, while listed there

  void add(std::uint64_t n) {
    bytes += n;
    if (live) live->fetch_add(n, std::memory_order_relaxed);
  }
};

struct Traffic {
  CopyResult up;    // program to remote
  CopyResult down;  // remote to program
};

// Copies until both directions have ended; the end of one side's stream
// half-closes the other. `listed` may be null.
asio::awaitable<Traffic> copy_both_ways(net::tcp::socket& client, net::tcp::socket& remote,
                                        live::Connection* listed = nullptr);
asio::awaitable<Traffic> copy_both_ways(net::tcp::socket& client, net::TlsStream& remote,
                                        live::Connection* listed = nullptr);

// Writes all of `b`: at once as far as the socket takes it when `direct`,
// the rest through the run time.
asio::awaitable<net::IoResult> write_all(net::tcp::socket& s, bool direct, asio::const_buffer b);
asio::awaitable<net::IoResult> write_all(net::TlsStream& s, bool direct, asio::const_buffer b);

// A half-close of the sending side (a TCP half-close under TLS as well: the
// closing alert cannot be sent while the other direction still reads).
void shutdown_send(net::tcp::socket& s);
void shutdown_send(net::TlsStream& s);

void close(net::tcp::socket& s);
void close(net::TlsStream& s);

// An orderly end: end of file, or a TLS stream that ended without its alert.
bool is_end_of_stream(const std::error_code& ec);

}  // namespace relay::copying
