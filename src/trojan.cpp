#include "trojan.h"

#include <array>

#include <asio/error.hpp>
#include <asio/ip/address.hpp>
#include <asio/ssl/error.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "ipv4.h"
#include "trust.h"

namespace trojan {
namespace {

constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMaxDnsName = 253;
constexpr std::size_t kMaxDnsLabel = 63;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Letters, digits, '-' and '_' in labels of 1 to 63 bytes, no label starting
// or ending with '-', at most 253 bytes, one trailing dot allowed, and a last
// label that is not all digits (so that "1.2.3" is no name).
bool is_dns_name(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > kMaxDnsName) return false;
  bool last_all_digits = false;
  while (true) {
    const auto dot = s.find('.');
    const auto label = s.substr(0, dot);
    if (label.empty() || label.size() > kMaxDnsLabel) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    bool all_digits = true;
    for (char c : label) {
      if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
      if (!is_ascii_digit(c)) all_digits = false;
    }
    if (dot == std::string_view::npos) {
      last_all_digits = all_digits;
      break;
    }
    s.remove_prefix(dot + 1);
  }
  return !last_all_digits;
}

// 56 lowercase hexadecimal characters.
std::string sha224_hex(std::string_view password) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), digest.data(), &len, EVP_sha224(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

// The one client context of the process, built on first use; a static local
// so that concurrent first calls build it once.
const Result<std::shared_ptr<asio::ssl::context>>& shared_context() {
  static const Result<std::shared_ptr<asio::ssl::context>> context = trust::make_client_context();
  return context;
}

// Server name to send and name or address the certificate must carry.
bool prepare(net::TlsStream& stream, const TlsName& name) {
  SSL* ssl = stream.native_handle();
  bool ok = true;
  if (name.is_address) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.name.c_str()) == 1;
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set_tlsext_host_name(ssl, name.name.c_str()) == 1 &&
         SSL_set1_host(ssl, name.name.c_str()) == 1;
  }
  ERR_clear_error();
  return ok;
}

// Why a handshake failed, in words a user can act on where we know them.
std::string handshake_error(net::TlsStream& stream, const std::error_code& ec) {
  const long verify = SSL_get_verify_result(stream.native_handle());
  switch (verify) {
    case X509_V_OK:
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
      return "сертификат сервера выдан на другое имя";
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "сертификат сервера выдан на другой адрес";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "сертификат сервера выдан неизвестным удостоверяющим центром";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "срок действия сертификата сервера истёк";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "сертификат сервера ещё не действует";
    default:
      return fmt::format("сертификат сервера не прошёл проверку ({})",
                         X509_verify_cert_error_string(verify));
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
      ec == asio::error::connection_reset) {
    return "сервер закрыл соединение во время рукопожатия";
  }
  return ec.message();
}

}  // namespace

std::optional<TlsName> tls_name(std::string_view text) {
  if (text.find('%') == std::string_view::npos) {  // no IPv6 zone: certificates cannot name one
    std::error_code ec;
    if (text.find(':') != std::string_view::npos) {
      // Only hexadecimal digits, colons and dots: Windows would take "[::1]" too.
      if (text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return std::nullopt;
      const auto address = asio::ip::make_address_v6(std::string(text), ec);
      if (!ec) return TlsName{address.to_string(), true};
    } else if (const auto address = ipv4::parse(text)) {
      return TlsName{ipv4::dotted(*address), true};
    }
  }
  if (!is_dns_name(text)) return std::nullopt;
  if (text.back() == '.') text.remove_suffix(1);  // the server name extension has no trailing dot
  return TlsName{std::string(text), false};
}

Result<std::vector<std::uint8_t>> request_header(std::string_view password, const net::Target& target,
                                                 std::uint8_t command) {
  // One length byte: a longer name cut short would lead to another site.
  if (target.is_name() && std::get<std::string>(target.host).size() > kMaxNameBytes)
    return fail("имя хоста длиннее 255 байт");
  std::vector<std::uint8_t> out;
  const std::string hash = sha224_hex(password);
  out.reserve(hash.size() + 2 + 2 + 1 + kMaxNameBytes + 2 + 2);
  out.insert(out.end(), hash.begin(), hash.end());
  out.push_back('\r');
  out.push_back('\n');
  out.push_back(command);
  net::append_socks_address(out, target);
  out.push_back('\r');
  out.push_back('\n');
  return out;
}

asio::awaitable<Result<std::unique_ptr<net::TlsStream>>> connect(TrojanCfg cfg, net::Target target,
                                                                 std::uint8_t command) {
  if (cfg.server.empty() || cfg.password.empty()) {
    co_return fail("туннель не настроен: нужны адрес сервера и пароль");
  }
  // Built first, so that a target the header cannot carry costs no connection.
  const auto header = request_header(cfg.password, target, command);
  if (!header) co_return fail(header.error());

  auto socket = co_await net::connect(cfg.server, cfg.port);
  if (!socket) {
    co_return fail(fmt::format("сервер {}:{} недоступен: {}", cfg.server, cfg.port, socket.error()));
  }

  // An sni that is present but empty is taken as given, and refused here.
  const std::string& wanted = cfg.sni ? *cfg.sni : cfg.server;
  const auto name = tls_name(wanted);
  if (!name) co_return fail(fmt::format("«{}» не годится как имя сервера для TLS", wanted));

  const auto not_secured = [&](std::string_view why) {
    return fail(fmt::format("защищённое соединение с {} не установилось: {}", cfg.server, why));
  };
  const auto& context = shared_context();
  if (!context) co_return not_secured(context.error());
  auto stream = std::make_unique<net::TlsStream>(std::move(*socket), **context);
  if (!prepare(*stream, *name)) co_return not_secured("имя сервера не удалось передать TLS");

  if (const auto ec = co_await stream->handshake()) co_return not_secured(handshake_error(*stream, ec));

  // One write: it either sends all of it or reports why not.
  const auto [ec, sent] = co_await stream->write_all(asio::buffer(*header));
  if (ec) co_return fail(fmt::format("запрос не отправился: {}", ec.message()));
  if (sent != header->size()) co_return fail("запрос не отправился: сервер не принял данные");

  co_return std::move(stream);
}

}  // namespace trojan
