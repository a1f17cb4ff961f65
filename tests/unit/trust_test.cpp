/*
 * Tests the trust module: the embedded root set read back from its PEM text, the protocol bounds
 * and peer verification of the client context, and how trust is gained. read_cert and common_names
 * parse PEM from memory BIOs with OpenSSL, and verifies runs a full chain check of a leaf against
 * the certificate store of a given context. Environment variables that point OpenSSL at extra
 * roots must change nothing, while trust::add_test_authority affects only contexts made after it.
 * Text holding no certificate is refused with one fixed message.
 */
#include "trust.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "../support/test_pki.h"

namespace {

// Returns only the first certificate in the text, or a null CertPtr if none parses.
test_pki::CertPtr read_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  test_pki::CertPtr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// Whether a server certificate chains to a root the context trusts.
bool verifies(asio::ssl::context& ctx, const std::string& leaf_pem) {
  auto leaf = read_cert(leaf_pem);
  X509_STORE_CTX* sc = X509_STORE_CTX_new();
  // No untrusted intermediates are passed, so the leaf verifies only if a root in the context's
  // store issued it directly.
  X509_STORE_CTX_init(sc, SSL_CTX_get_cert_store(ctx.native_handle()), leaf.get(), nullptr);
  // Checks the chain for use as a TLS server certificate, as a client would.
  X509_STORE_CTX_set_purpose(sc, X509_PURPOSE_SSL_SERVER);
  const bool ok = X509_verify_cert(sc) == 1;
  X509_STORE_CTX_free(sc);
  return ok;
}

std::vector<std::string> common_names(std::string_view pem) {
  std::vector<std::string> names;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // Reads certificates one after another until parsing fails, which ends the loop at the end of
  // the text.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // Zeroed, so a certificate with no common name adds an empty string; longer names are cut to
    // fit the 256-byte buffer.
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
    names.emplace_back(cn);
    X509_free(x);
  }
  BIO_free(bio);
  return names;
}

TEST(Trust, BuiltInRootsAreMozillasSet) {
  const auto names = common_names(trust::builtin_roots_pem());
  // At least 100 roots, and two well-known ones by name, show the full embedded set is present.
  EXPECT_GE(names.size(), 100u);
  EXPECT_NE(std::find(names.begin(), names.end(), "ISRG Root X1"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "DigiCert Global Root G2"), names.end());
}

TEST(Trust, ClientContextIsTls12To13WithPeerVerification) {
  auto ctx = trust::make_client_context();
  ASSERT_TRUE(ctx) << ctx.error();
  SSL_CTX* native = (*ctx)->native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(native), TLS1_3_VERSION);
  // Only the peer bit is tested, since other verify flags may be set alongside it.
  EXPECT_EQ(SSL_CTX_get_verify_mode(native) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
}

// Trust comes only from the embedded set and from code: the variables that
// make OpenSSL read extra roots change nothing, and an authority added by a
// test counts for contexts made afterwards only.
TEST(Trust, OnlyBuiltInRootsAndAuthoritiesAddedByCode) {
  const test_pki::Authority ca("Quillmesh trust test CA");
  const auto server = ca.issue({"DNS:server.test"});

  // The process id in the directory name keeps parallel test runs from sharing files.
  const auto dir = std::filesystem::temp_directory_path() / ("qm-trust-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto ca_file = dir / "ca.pem";
  std::ofstream(ca_file) << ca.pem();
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir.c_str(), 1);

  auto before = trust::make_client_context();
  ASSERT_TRUE(before) << before.error();
  // Even with both variables pointing at the test CA, the context built from the embedded set must
  // not trust its leaf.
  EXPECT_FALSE(verifies(**before, server.cert));

  ASSERT_TRUE(trust::add_test_authority(ca.pem()));
  auto after = trust::make_client_context();
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(verifies(**after, server.cert));
  // A context made before the authority was added keeps its old store.
  EXPECT_FALSE(verifies(**before, server.cert));
  // The added authority shows up in roots_pem but never in the embedded set.
  EXPECT_NE(trust::roots_pem().find(ca.pem()), std::string::npos);
  EXPECT_EQ(trust::builtin_roots_pem().find(ca.pem()), std::string::npos);

  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  // Reached only if every ASSERT above passed; an early failure leaves the directory and variables
  // behind.
  std::filesystem::remove_all(dir);
}

TEST(Trust, RefusesTextWithoutCertificate) {
  // Empty text, plain text, and PEM armour around a body that is not a certificate must all give
  // the same refusal.
  for (std::string_view text : {"", "not a certificate",
                                "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    const auto r = trust::add_test_authority(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "в тексте нет сертификата в формате PEM");
  }
}

}  // namespace
