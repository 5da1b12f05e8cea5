/*
 * Builds the OpenSSL pieces of a TLS client. NewClientTLSContext makes a context that requires TLS
 * 1.2 or later and verifies the peer against the default trust paths. PrepareClientTLS then binds
 * one SSL to the name or address the certificate must match. After a failed handshake,
 * HandshakeError reads that SSL's verify result to word the error. OpenSSL's error queue is either
 * drained into messages or cleared, so old entries do not show up in a later report.
 */
#include "net/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "base/text.h"

namespace net {

namespace {

// Pops each queued error, oldest first, and joins them with "; ". This empties the queue, and the
// result is "" when nothing was queued.
std::string OpenSSLErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// True only for a literal IPv4 or IPv6 address. The buffer is sized for in6_addr so either parse
// fits. Host names return false.
bool IsIPAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

base::Result<SSL_CTX*> NewClientTLSContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return base::Failf("tls: cannot make a context: {}", OpenSSLErrors());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Reads SSL_CERT_FILE / SSL_CERT_DIR now, for this context.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    std::string why = OpenSSLErrors();
    SSL_CTX_free(ctx);
    return base::Failf("tls: cannot load the trusted certificates: {}", why);
  }
  // Drops any errors that loading left queued, so a later OpenSSLErrors call does not report them.
  ERR_clear_error();
  return ctx;
}

base::Status PrepareClientTLS(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address is matched against the certificate's IP entries and sent without SNI, because SNI
  // carries host names only.
  if (IsIPAddress(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return base::Failf("tls: bad address {}: {}", host, OpenSSLErrors());
    }
    return base::Ok();
  }
  // Rejects wildcards that cover part of a label, such as "w*.example.com"; "*.example.com" still
  // matches one whole label.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    return base::Failf("tls: bad host name {}: {}", host, OpenSSLErrors());
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return base::Failf("tls: cannot set the server name {}: {}", host, OpenSSLErrors());
  }
  return base::Ok();
}

base::Error HandshakeError(SSL* ssl, std::string_view detail) {
  // A null ssl, meaning there is no TLS state, counts as verified, so the error falls back to
  // detail.
  long vr = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  ERR_clear_error();
  if (vr != X509_V_OK) {
    std::string why = X509_verify_cert_error_string(vr);
    // These three codes mean the chain reached no trusted root, so they share the wording "unknown
    // authority".
    if (vr == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
        vr == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
        vr == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) {
      why = "certificate signed by unknown authority (" + why + ")";
    }
    return base::Error("tls: failed to verify certificate: x509: " + why).WithCode("certificate");
  }
  return base::Error(fmt::format("tls: handshake: {}", detail));
}

}  // namespace net
