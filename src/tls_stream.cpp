#include "tls_stream.h"

#include <algorithm>
#include <climits>
#include <new>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/err.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <cerrno>
#endif

namespace net {
namespace {

int last_socket_error() {
#ifdef _WIN32
  return WSAGetLastError();
#else
  return errno;
#endif
}

int clamp_size(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

TlsStream::TlsStream(tcp::socket socket, asio::ssl::context& context) : socket_(std::move(socket)) {
  ssl_ = SSL_new(context.native_handle());
  if (ssl_ == nullptr) throw std::bad_alloc();
  // OpenSSL writes the socket with write(), which raises SIGPIPE when the
  // peer is gone; the error it returns is what the caller acts on.
  ignore_broken_pipe();
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
  // A Windows socket handle fits the int that OpenSSL keeps.
  if (SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle())) != 1) {
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  // Idle sessions give their record buffers back; reads take all the socket
  // has up to a buffer's worth, not a record header and a record apart.
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_set_read_ahead(ssl_, 1);
  // A connection that ends without a closing alert ends the reading only:
  // otherwise OpenSSL would fail the whole session, and with it the other
  // direction, which a half-closed tunnel still carries.
  SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_set_connect_state(ssl_);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }  // the socket closes itself afterwards

TlsStream::Step TlsStream::step_after(int ret) {
  const int system_error = last_socket_error();  // before anything else can change it
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ: return {Wait::Read, {}};
    case SSL_ERROR_WANT_WRITE: return {Wait::Write, {}};
    case SSL_ERROR_ZERO_RETURN:
      // After a closing alert the socket is still open; without one, it has ended.
      if (BIO_eof(SSL_get_rbio(ssl_))) return {Wait::None, asio::ssl::error::stream_truncated};
      return {Wait::None, asio::error::eof};
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0) {
        ERR_clear_error();
        // No error of the socket: the connection ended without a closing alert.
        if (ret == 0 || system_error == 0) return {Wait::None, asio::ssl::error::stream_truncated};
        return {Wait::None, std::error_code(system_error, asio::error::get_system_category())};
      }
      [[fallthrough]];
    default: {
      const unsigned long error = ERR_get_error();
      ERR_clear_error();
      if (error == 0) return {Wait::None, asio::ssl::error::unexpected_result};
      if (ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return {Wait::None, asio::ssl::error::stream_truncated};
      if (ERR_SYSTEM_ERROR(error))
        return {Wait::None, std::error_code(ERR_GET_REASON(error), asio::error::get_system_category())};
      return {Wait::None, std::error_code(static_cast<int>(error), asio::error::get_ssl_category())};
    }
  }
}

asio::awaitable<std::error_code> TlsStream::wait_for(Wait wait) {
  const auto what = wait == Wait::Read ? tcp::socket::wait_read : tcp::socket::wait_write;
  auto [ec] = co_await socket_.async_wait(what, asio::experimental::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<std::error_code> TlsStream::handshake() {
  for (;;) {
    ERR_clear_error();
    const int ret = SSL_do_handshake(ssl_);
    if (ret == 1) co_return std::error_code{};
    const Step step = step_after(ret);
    if (step.wait == Wait::None) co_return step.ec;
    if (auto ec = co_await wait_for(step.wait)) co_return ec;
  }
}

std::optional<IoResult> TlsStream::read_now(asio::mutable_buffer buffer) {
  ERR_clear_error();
  const int n = SSL_read(ssl_, buffer.data(), clamp_size(buffer.size()));
  if (n > 0) return IoResult{std::error_code{}, static_cast<std::size_t>(n)};
  const Step step = step_after(n);
  if (step.wait != Wait::None) {
    read_wait_ = step.wait;
    return std::nullopt;
  }
  return IoResult{step.ec, 0};
}

asio::awaitable<IoResult> TlsStream::read_some(asio::mutable_buffer buffer) {
  for (;;) {
    if (auto done = read_now(buffer)) co_return *done;
    // Messages after the handshake (session tickets) set up the write
    // buffer as well, which then stays until the next write. Nothing is
    // freed while either side still holds bytes.
    SSL_free_buffers(ssl_);
    if (auto ec = co_await wait_for(read_wait_)) co_return IoResult{ec, 0};
  }
}

asio::awaitable<IoResult> TlsStream::write_all(asio::const_buffer buffer) {
  std::size_t written = 0;
  while (written < buffer.size()) {
    ERR_clear_error();
    // After a wait the same bytes are offered again, as OpenSSL requires.
    const int n = SSL_write(ssl_, static_cast<const char*>(buffer.data()) + written,
                            clamp_size(buffer.size() - written));
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    const Step step = step_after(n);
    if (step.wait == Wait::None) co_return IoResult{step.ec, written};
    if (auto ec = co_await wait_for(step.wait)) co_return IoResult{ec, written};
  }
  co_return IoResult{std::error_code{}, written};
}

}  // namespace net
