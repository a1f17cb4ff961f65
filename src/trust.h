#pragma once
// The program's trust anchors: only the root certificates built into the
// executable. Neither the system store, nor an environment variable, nor a
// file can add to them at run time; tests add their own authority by code.

#include <memory>
#include <string>
#include <string_view>

#include <asio/ssl/context.hpp>

#include "result.h"

namespace trust {

// Sets the TLS library up before anything else uses it: OpenSSL never reads
// a configuration file (neither OPENSSL_CONF nor its built-in path, which on
// Windows may lie in a folder any user can create), and SSLKEYLOGFILE, through
// which libcurl would append session keys to a file of the user's choosing,
// is removed from the environment (libcurl itself reads no .curlrc; that is
// the curl tool's). The program calls it first thing; the TLS users here call
// it too. Later calls do nothing.
void setup_tls_library();

// PEM text of the built-in root certificates (Mozilla's set, embedded at build time).
std::string_view builtin_roots_pem();

// PEM text of every trusted root: the built-in ones, then any test authorities.
std::string roots_pem();

// Trusts one more authority (PEM, one or more certificates) in every client
// context made after the call. For tests; the program itself never calls it.
Result<void> add_test_authority(std::string_view pem);

// A new TLS client context: TLS 1.2 to 1.3, the peer's chain verified
// against the trusted roots above and nothing else, no client certificate.
// The caller still names the server to check on each connection.
Result<std::shared_ptr<asio::ssl::context>> make_client_context();

}  // namespace trust
