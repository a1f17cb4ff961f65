#include "trust.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <curl/curl.h>
#include <openssl/ssl.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

// An elevated program must not take settings from files an unelevated user
// chooses: OpenSSL's configuration file (OPENSSL_CONF) and libcurl's key log
// (SSLKEYLOGFILE) stay out once the TLS library is set up. This test binary
// holds this one test, so that nothing initialises OpenSSL before it.

namespace {

namespace fs = std::filesystem;

void set_variable(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

// The lowest TLS version a fresh context would accept; the configuration
// below raises it to 1.3 for every context.
long context_floor() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return -1;
  const long floor = SSL_CTX_get_min_proto_version(ctx);
  SSL_CTX_free(ctx);
  return floor;
}

TEST(TlsLibrary, NoConfigurationFileAndNoKeyLog) {
  const fs::path dir = fs::temp_directory_path() / "qm-tls-setup-test";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  const fs::path conf = dir / "openssl.cnf";
  std::ofstream(conf) << "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = floor\n"
                         "[floor]\nMinProtocol = TLSv1.3\n";
  const fs::path keylog = dir / "keys.log";
  set_variable("OPENSSL_CONF", conf.string());
  set_variable("SSLKEYLOGFILE", keylog.string());

#ifndef _WIN32
  // Without the set-up, in a child: libcurl's start reads both, which shows
  // the file above would take effect.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const bool read_both = context_floor() == TLS1_3_VERSION && fs::exists(keylog);
    ::_exit(read_both ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the control run did not read the files";
  fs::remove(keylog);
#endif

  trust::setup_tls_library();
  EXPECT_EQ(std::getenv("SSLKEYLOGFILE"), nullptr);
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  EXPECT_EQ(context_floor(), 0) << "OpenSSL read " << conf.string();
  EXPECT_FALSE(fs::exists(keylog)) << "libcurl opened a key log";
  curl_global_cleanup();
  fs::remove_all(dir, ec);
}

}  // namespace
