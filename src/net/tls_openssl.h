// The OpenSSL side of net::TlsStream (Linux only): for tls_posix.cc and its
// tests.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace net {

// A new client context: TLS 1.2 or later, peer verification on, trust from
// the default paths (which honour SSL_CERT_FILE and SSL_CERT_DIR): the file
// named by SSL_CERT_FILE when set, else the hashed certificate folder, read
// on demand (the default bundle file too when the folder has no hashed
// names). The caller owns it (SSL_CTX_free).
base::Result<SSL_CTX*> NewClientTLSContext();

// Sets SNI (for names) and the name or address the certificate must match.
base::Status PrepareClientTLS(SSL* ssl, const std::string& host);

// The error of a failed TLS handshake: the verification failure when there
// was one ("tls: failed to verify certificate: x509: ..."), else "tls:
// handshake: <detail>".
base::Error HandshakeError(SSL* ssl, std::string_view detail);

}  // namespace net
