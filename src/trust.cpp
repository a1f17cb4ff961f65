#include "trust.h"

#include <cstddef>
#include <mutex>
#include <vector>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/environment.h"

// Generated at build time from Debian's copy of Mozilla's root set.
extern const unsigned char qm_trust_roots[];
extern const std::size_t qm_trust_roots_size;

namespace trust {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::mutex test_mutex;
std::vector<std::string> test_authorities;

// Every certificate in a PEM text; an empty list when there is none.
std::vector<X509Ptr> read_certificates(std::string_view pem) {
  std::vector<X509Ptr> certs;
  if (pem.empty()) return certs;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return certs;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    certs.emplace_back(x);
  }
  BIO_free(bio);
  ERR_clear_error();  // the read that found no more certificates left an error behind
  return certs;
}

bool add_all(X509_STORE* store, std::string_view pem) {
  auto certs = read_certificates(pem);
  for (auto& c : certs) {
    // A duplicate is refused by the store and is harmless.
    X509_STORE_add_cert(store, c.get());
  }
  ERR_clear_error();
  return !certs.empty();
}

}  // namespace

void setup_tls_library() {
  static const bool done = [] {
    platform::clear_environment_value("SSLKEYLOGFILE");
    // The first initialisation decides: once told "no configuration", the
    // library's later calls that ask for it (libcurl's among them) load none.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    return true;
  }();
  (void)done;
}

std::string_view builtin_roots_pem() {
  return {reinterpret_cast<const char*>(qm_trust_roots), qm_trust_roots_size};
}

std::string roots_pem() {
  std::string pem(builtin_roots_pem());
  std::lock_guard lock(test_mutex);
  for (const auto& extra : test_authorities) {
    if (!pem.empty() && pem.back() != '\n') pem += '\n';
    pem += extra;
  }
  return pem;
}

Result<void> add_test_authority(std::string_view pem) {
  setup_tls_library();
  if (read_certificates(pem).empty()) return fail("в тексте нет сертификата в формате PEM");
  std::lock_guard lock(test_mutex);
  test_authorities.emplace_back(pem);
  return {};
}

Result<std::shared_ptr<asio::ssl::context>> make_client_context() {
  setup_tls_library();
  std::shared_ptr<asio::ssl::context> ctx;
  try {
    ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  } catch (const std::exception& e) {
    return fail(std::string("не удалось подготовить TLS: ") + e.what());
  }
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    ERR_clear_error();
    return fail("не удалось подготовить TLS: версии 1.2 и 1.3 недоступны");
  }
  // The context's store starts empty; the default verify paths (and with them
  // SSL_CERT_FILE / SSL_CERT_DIR) are deliberately never loaded.
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  if (!add_all(store, builtin_roots_pem())) {
    return fail("встроенные корневые сертификаты не читаются");
  }
  {
    std::lock_guard lock(test_mutex);
    for (const auto& extra : test_authorities) add_all(store, extra);
  }
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

}  // namespace trust
