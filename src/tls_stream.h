#pragma once
// TLS client over a non-blocking TCP socket, with OpenSSL reading and writing
// the socket itself. A call that can go on at once does so without the run
// time; only a call that would block waits for the socket through it. Records
// are encrypted straight into the socket and decrypted straight out of it,
// with no copy through an intermediate buffer pair.
//
// One reader and one writer may use the stream at the same time from one
// strand (the relay's two copy loops); no two reads or two writes overlap.

#include <cstddef>
#include <optional>
#include <system_error>
#include <tuple>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "net.h"

namespace net {

class TlsStream {
 public:
  // Takes the connected socket and makes it non-blocking. The context gives
  // the verification; the server name is set on native_handle() before the
  // handshake. Throws std::bad_alloc when OpenSSL cannot make the session.
  TlsStream(tcp::socket socket, asio::ssl::context& context);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  SSL* native_handle() { return ssl_; }
  tcp::socket& next_layer() { return socket_; }

  // The client handshake; the error of a failed one (SSL_get_verify_result
  // says whether the certificate was the cause).
  asio::awaitable<std::error_code> handshake();

  // Decrypted bytes at once, or nothing when the socket must be waited for.
  // End of stream is asio::error::eof after the peer's closing alert and
  // asio::ssl::error::stream_truncated when the connection just ended.
  std::optional<IoResult> read_now(asio::mutable_buffer buffer);
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer);

  // Encrypts and sends all of `buffer`, waiting whenever the socket is full.
  asio::awaitable<IoResult> write_all(asio::const_buffer buffer);

 private:
  enum class Wait { None, Read, Write };
  struct Step {
    Wait wait = Wait::None;
    std::error_code ec;
  };
  // What SSL_get_error says about `ret` of the call just made.
  Step step_after(int ret);
  asio::awaitable<std::error_code> wait_for(Wait wait);

  tcp::socket socket_;
  SSL* ssl_ = nullptr;
  Wait read_wait_ = Wait::Read;  // what the last read that could not go on waits for
};

}  // namespace net
