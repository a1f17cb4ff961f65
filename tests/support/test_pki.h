/*
 * Makes a self-signed P-256 certificate authority in memory and issues server certificates signed
 * by it, handing both out as PEM strings. Authority builds its own certificate once in its
 * constructor and keeps the key, the certificate and the PEM; issue() makes a fresh key on each
 * call and signs the new certificate with the authority's key. new_cert fills in only the version,
 * serial, validity, public key and subject, so callers set the issuer and add extensions before
 * signing, because the signature covers only what was set before it. Each OpenSSL step passed to
 * check() throws std::runtime_error on failure.
 */
#pragma once
// A throwaway certificate authority for tests: EC P-256 keys and X.509
// certificates made in memory with OpenSSL, returned as PEM text.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace test_pki {

// Deleters so that unique_ptr frees these OpenSSL objects with their own free functions instead of
// delete.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Turns a failed OpenSSL step into an exception whose message starts with "test_pki: " and names
// the step.
inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test_pki: ") + what);
}

inline KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

// The PEM goes into a memory BIO and is copied out before BIO_free, because BIO_get_mem_data only
// points into the BIO's own buffer.
inline std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

inline std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher and no password, the key PEM comes out unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

inline void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // No config database is used; the context carries the issuer and the subject so that values such
  // as "hash" and "keyid:always" can find their keys.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // The certificate keeps its own copy, so the parsed extension is freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate valid from `from_days` to `to_days` days from now.
inline CertPtr new_cert(const std::string& common_name, EVP_PKEY* key, long from_days, long to_days) {
  CertPtr cert(X509_new());
  // A version field of 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 128-bit big-endian serial positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Offsets are in seconds: the defaults of issue(), -1 and 30, give a notBefore 86400 s ago and a
  // notAfter 2592000 s ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), to_days * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  return cert;
}

// A server certificate and its key, both PEM.
struct Issued {
  std::string cert;
  std::string key;
};

class Authority {
 public:
  explicit Authority(const std::string& name) : key_(new_key()), cert_(new_cert(name, key_.get(), -1, 3650)) {
    // Self-signed, so the issuer equals the subject; the subject key identifier added below is
    // what "keyid:always" in issue() copies into each server certificate.
    X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()));
    add_ext(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(cert_.get(), key_.get(), EVP_sha256()) > 0, "sign CA");
    pem_ = cert_pem(cert_.get());
  }

  const std::string& pem() const { return pem_; }

  // `names` are subjectAltName entries such as "DNS:tunnel.test" or "IP:127.0.0.1".
  Issued issue(const std::vector<std::string>& names, long from_days = -1, long to_days = 30) const {
    KeyPtr key = new_key();
    CertPtr cert = new_cert(names.empty() ? "server" : names.front().substr(names.front().find(':') + 1),
                            key.get(), from_days, to_days);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert_.get()));
    add_ext(cert.get(), cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), cert_.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), cert_.get(), NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), cert_.get(), NID_authority_key_identifier, "keyid:always");
    if (!names.empty()) {
      std::string san;
      for (const auto& n : names) san += (san.empty() ? "" : ",") + n;
      add_ext(cert.get(), cert_.get(), NID_subject_alt_name, san);
    }
    // It is signed with the authority's key, not the new one, so the result chains to pem().
    check(X509_sign(cert.get(), key_.get(), EVP_sha256()) > 0, "sign server");
    return {cert_pem(cert.get()), key_pem(key.get())};
  }

 private:
  KeyPtr key_;
  CertPtr cert_;
  std::string pem_;
};

}  // namespace test_pki
