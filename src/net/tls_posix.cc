// TLS on Linux: OpenSSL, through Asio's stream over it.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "base/text.h"
#include "net/tls.h"
#include "net/tls_openssl.h"

namespace net {

namespace {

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

bool IsIPAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Whether one of the folders (a list as OpenSSL takes it, ':'-separated)
// holds certificates under their subject-hash names ("1a2b3c4d.0"), the
// form OpenSSL looks certificates up by.
bool HasHashedCertificates(std::string_view folders) {
  while (!folders.empty()) {
    size_t cut = folders.find(':');
    std::string_view folder = folders.substr(0, cut);
    folders = cut == std::string_view::npos ? std::string_view() : folders.substr(cut + 1);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(std::string(folder), ec), end; !ec && it != end;
         it.increment(ec)) {
      std::string name = it->path().filename().string();
      size_t dot = name.find('.');
      if (dot != 8 || dot + 1 == name.size()) continue;
      if (name.find_first_not_of("0123456789abcdef") < 8) continue;
      if (name.find_first_not_of("0123456789", dot + 1) != std::string::npos) continue;
      return true;
    }
  }
  return false;
}

// Trust for a new context. A certificate file named by SSL_CERT_FILE is
// read whole, as before. Otherwise the hashed certificate folder
// (SSL_CERT_DIR or OpenSSL's default, /etc/ssl/certs on Debian) is used
// alone: a handshake reads just the certificates it needs from it, where
// the default bundle file would put all of its ~150 certificates (about
// 1.3 MB of heap) into every context. Without hashed names in the folder,
// the default file and folder both, as OpenSSL sets them.
bool LoadTrust(SSL_CTX* ctx) {
  const char* file = std::getenv(X509_get_default_cert_file_env());
  if (file == nullptr || *file == '\0') {
    const char* env = std::getenv(X509_get_default_cert_dir_env());
    std::string folders = env != nullptr && *env != '\0' ? env : X509_get_default_cert_dir();
    if (HasHashedCertificates(folders)) {
      X509_LOOKUP* lookup =
          X509_STORE_add_lookup(SSL_CTX_get_cert_store(ctx), X509_LOOKUP_hash_dir());
      return lookup != nullptr &&
             X509_LOOKUP_add_dir(lookup, folders.c_str(), X509_FILETYPE_PEM) == 1;
    }
  }
  return SSL_CTX_set_default_verify_paths(ctx) == 1;
}

}  // namespace

base::Result<SSL_CTX*> NewClientTLSContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return base::Failf("tls: cannot make a context: {}", OpenSSLErrors());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Reads SSL_CERT_FILE / SSL_CERT_DIR now, for this context.
  if (!LoadTrust(ctx)) {
    std::string why = OpenSSLErrors();
    SSL_CTX_free(ctx);
    return base::Failf("tls: cannot load the trusted certificates: {}", why);
  }
  ERR_clear_error();
  return ctx;
}

base::Status PrepareClientTLS(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (IsIPAddress(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return base::Failf("tls: bad address {}: {}", host, OpenSSLErrors());
    }
    return base::Ok();
  }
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
  long vr = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  ERR_clear_error();
  if (vr != X509_V_OK) {
    std::string why = X509_verify_cert_error_string(vr);
    if (vr == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
        vr == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
        vr == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) {
      why = "certificate signed by unknown authority (" + why + ")";
    }
    return base::Error("tls: failed to verify certificate: x509: " + why).WithCode("certificate");
  }
  return base::Error(fmt::format("tls: handshake: {}", detail));
}

// The OpenSSL stream over the TlsStream's own socket; made by PrepareClient,
// since it needs the context.
struct TlsStream::Engine {
  explicit Engine(boost::asio::ssl::context c, TlsStream::next_layer_type& socket)
      : Ctx(std::move(c)), Ssl(socket, Ctx) {}
  boost::asio::ssl::context Ctx;
  boost::asio::ssl::stream<TlsStream::next_layer_type&> Ssl;
};

TlsStream::TlsStream(boost::asio::io_context& ioc) : socket_(ioc) {}
TlsStream::TlsStream(next_layer_type socket) : socket_(std::move(socket)) {}
TlsStream::~TlsStream() = default;

base::Status TlsStream::PrepareClient(const std::string& host) {
  auto native = NewClientTLSContext();
  if (!native) return base::Fail(native.error());
  engine_ = std::make_unique<Engine>(boost::asio::ssl::context(*native), socket_);
  return PrepareClientTLS(engine_->Ssl.native_handle(), host);
}

bool IsTruncation(const boost::system::error_code& ec) {
  return ec == boost::asio::ssl::error::stream_truncated;
}

base::Error TlsStream::HandshakeError(const ErrorCode& ec) const {
  return net::HandshakeError(engine_ ? engine_->Ssl.native_handle() : nullptr,
                             base::AsciiLower(ec.message()));
}

namespace {

// Before PrepareClient there is no TLS state to use.
template <class Handler, class... Args>
void NotReady(TlsStream::next_layer_type& socket, Handler h, Args... args) {
  boost::asio::post(socket.get_executor(), [h = std::move(h), args...]() mutable {
    std::move(h)(boost::asio::error::not_connected, args...);
  });
}

}  // namespace

void TlsStream::StartHandshake(DoneHandler h) {
  if (!engine_) return NotReady(socket_, std::move(h));
  engine_->Ssl.async_handshake(boost::asio::ssl::stream_base::client, std::move(h));
}

void TlsStream::StartRead(boost::asio::mutable_buffer b, IoHandler h) {
  if (!engine_) return NotReady(socket_, std::move(h), size_t{0});
  engine_->Ssl.async_read_some(b, std::move(h));
}

void TlsStream::StartWrite(boost::asio::const_buffer b, IoHandler h) {
  if (!engine_) return NotReady(socket_, std::move(h), size_t{0});
  engine_->Ssl.async_write_some(b, std::move(h));
}

void TlsStream::StartShutdown(DoneHandler h) {
  if (!engine_) return NotReady(socket_, std::move(h));
  engine_->Ssl.async_shutdown(std::move(h));
}

void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec) {
  // Only Beast's synchronous close calls this; the clients here close
  // asynchronously. The TLS close would need a blocking engine: the socket's
  // own teardown ends the connection.
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace net
