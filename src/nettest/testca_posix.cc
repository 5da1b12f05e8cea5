#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "base/files.h"
#include "nettest/listener.h"
#include "nettest/testca.h"

namespace nettest {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

struct TestCA::Impl {
  base::ScopedTempDir Dir{"velpadro-ca-"};
  std::string CaFile;
  std::string CaPem;
  std::string CertPem;
  std::string KeyPem;
  // The stranger's server certificate and key, signed by a CA of its own.
  std::string StrangerCertPem;
  std::string StrangerKeyPem;
  // A certificate of this CA for another name.
  std::string WrongCertPem;
};

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// EVP_EC_gen returns null on failure, and Create checks for that.
Key NewKey() { return Key(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  // X509_add_ext stores a copy, so ext is freed here whether adding succeeded or not.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `cn` with `key`, signed by issuer (self-signed when
// issuer is null).
Cert MakeCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long serial,
              bool ca, const char* names = "IP:127.0.0.1,DNS:localhost") {
  Cert cert(X509_new(), &X509_free);
  if (!cert) return cert;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour ago until seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Velpadro tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // With no issuer, the certificate is self-signed: its issuer name is its own subject, and it is
  // signed with its own key.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (ca) {
    ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok = ok && AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    ok = ok && AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    ok = ok && AddExt(cert.get(), signer, NID_subject_alt_name, names);
    ok = ok && AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // A failed extension or signature gives back a null certificate.
  if (!ok || X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) {
    return Cert(nullptr, &X509_free);
  }
  return cert;
}

std::string CertPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The data belongs to the BIO and is copied before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string KeyPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// One relayed connection: TLS on the client's side, plain on the server's,
// both driven by one io_context on the relay's own thread (an SSL stream
// must not be used from two threads at once).
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  // The plain socket is created on the accepted connection's io_context, so the single thread in
  // Run drives both sides.
  Relay(Accepted client, asio::ssl::context& tls, int plain_port)
      : ioc_(std::move(client.Ioc)),
        tls_(std::move(client.Socket), tls),
        plain_(*ioc_),
        plain_port_(plain_port) {}

  void Run() {
    // The plain connection is made only after the handshake succeeds, so a client that rejects the
    // certificate never reaches the server. The connect blocks, but only the relay's own thread.
    tls_.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](ErrorCode ec) {
      if (ec) return self->Close();
      ErrorCode cec;
      self->plain_.connect(
          {asio::ip::address_v4::loopback(), static_cast<unsigned short>(self->plain_port_)}, cec);
      if (cec) return self->Close();
      self->plain_.set_option(Tcp::no_delay(true), cec);
      self->FromClient();
      self->FromServer();
    });
    // run() returns once no work is left: both directions have stopped, or Close ended the pending
    // operations. Each handler holds a shared_ptr, which keeps the Relay alive until then.
    ioc_->run();
  }
  // Closes both sides: every pending operation ends, and so does Run.
  void Stop() {
    // Posting makes Close run on the relay's thread, never at the same time as an operation on the
    // SSL stream.
    asio::post(*ioc_, [this] { Close(); });
  }

 private:
  // Read, write, then read again. up_ is reused only after its write has finished, so one buffer
  // per direction is enough.
  void FromClient() {
    tls_.async_read_some(asio::buffer(up_), [self = shared_from_this()](ErrorCode ec, size_t n) {
      if (ec) {
        // The client is gone or ended its side: so does the server's.
        ErrorCode sec;
        // Only the send side is shut. The server sees end of stream, and its reply can still flow
        // back through FromServer.
        self->plain_.shutdown(Tcp::socket::shutdown_send, sec);
        return;
      }
      asio::async_write(self->plain_, asio::buffer(self->up_, n), [self](ErrorCode wec, size_t) {
        if (wec) return self->Close();
        self->FromClient();
      });
    });
  }
  void FromServer() {
    plain_.async_read_some(asio::buffer(down_), [self = shared_from_this()](ErrorCode ec,
                                                                            size_t n) {
      if (ec) {
        // The server ended: the client gets a close notification.
        self->tls_.async_shutdown([self](ErrorCode) { self->Close(); });
        return;
      }
      asio::async_write(self->tls_, asio::buffer(self->down_, n), [self](ErrorCode wec, size_t) {
        if (wec) return self->Close();
        self->FromServer();
      });
    });
  }
  void Close() {
    ErrorCode ec;
    // Closing the sockets cancels every pending read and write. Their handlers see errors and do
    // not arm new ones.
    tls_.next_layer().close(ec);
    plain_.close(ec);
  }

  std::shared_ptr<asio::io_context> ioc_;
  asio::ssl::stream<Tcp::socket> tls_;
  Tcp::socket plain_;
  int plain_port_;
  // 16 KiB buffers: up_ carries client to server, down_ carries server to client.
  std::array<char, 16384> up_;
  std::array<char, 16384> down_;
};

class Front final : public TlsFront {
 public:
  ~Front() override {
    // Dropping the listener first means no new relay appears. Relays are stopped under the lock
    // and joined outside it.
    listener_.reset();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto& r : relays_) r->Stop();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  base::Status Init(const std::string& cert_pem, const std::string& key_pem, int plain_port) {
    plain_port_ = plain_port;
    ErrorCode ec;
    // The certificate is loaded as a PEM chain and the key as PEM. A failure returns OpenSSL's
    // message.
    tls_.use_certificate_chain(asio::buffer(cert_pem), ec);
    if (!ec) tls_.use_private_key(asio::buffer(key_pem), asio::ssl::context::pem, ec);
    if (ec) return base::Failf("test TLS front: set-up: {}", ec.message());
    auto l = Listener::Start([this](Accepted a) { OnAccept(std::move(a)); });
    if (!l) return base::Fail(l.error());
    listener_ = std::move(*l);
    return base::Ok();
  }

  int Port() const override { return listener_->Port(); }

 private:
  void OnAccept(Accepted a) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    // Every relay uses the shared tls_ context by reference. That is valid because the destructor
    // joins all relay threads before tls_ goes away.
    auto relay = std::make_shared<Relay>(std::move(a), tls_, plain_port_);
    relays_.push_back(relay);
    threads_.emplace_back([relay] { relay->Run(); });
  }

  asio::ssl::context tls_{asio::ssl::context::tls_server};
  int plain_port_ = 0;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Relay>> relays_;
  std::vector<std::thread> threads_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace

TestCA::TestCA(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestCA::~TestCA() = default;

base::Result<std::unique_ptr<TestCA>> TestCA::Create() {
  Key ca_key = NewKey();
  Key key = NewKey();
  if (!ca_key || !key) return base::Failf("test CA: cannot make keys");
  // Atomic, so Create calls on different threads never share a serial. Each call uses five: on the
  // first, the CA gets 1, the server 2, the stranger CA 3, the stranger 4 and the wrong name 5.
  static std::atomic<long> serial = 1;
  Cert ca = MakeCert("Velpadro test CA", ca_key.get(), nullptr, nullptr, serial++, true);
  if (!ca) return base::Failf("test CA: cannot make the CA certificate");
  Cert cert = MakeCert("localhost", key.get(), ca.get(), ca_key.get(), serial++, false);
  if (!cert) return base::Failf("test CA: cannot make the server certificate");
  Key stranger_ca_key = NewKey();
  Key stranger_key = NewKey();
  if (!stranger_ca_key || !stranger_key) return base::Failf("test CA: cannot make keys");
  Cert stranger_ca =
      MakeCert("Velpadro stranger CA", stranger_ca_key.get(), nullptr, nullptr, serial++, true);
  // If the stranger CA could not be made, stranger is null and the error below reports it.
  Cert stranger = stranger_ca ? MakeCert("localhost", stranger_key.get(), stranger_ca.get(),
                                         stranger_ca_key.get(), serial++, false)
                              : Cert(nullptr, &X509_free);
  if (!stranger) return base::Failf("test CA: cannot make the stranger's certificate");
  // This certificate reuses the server key and is signed by this CA, but it names only
  // elsewhere.example.
  Cert wrong = MakeCert("elsewhere.example", key.get(), ca.get(), ca_key.get(), serial++, false,
                        "DNS:elsewhere.example");
  if (!wrong) return base::Failf("test CA: cannot make the wrong name's certificate");

  auto impl = std::make_unique<Impl>();
  // The CA file lives in Impl's temporary directory.
  impl->CaFile = base::JoinPath(impl->Dir.Path(), "ca.pem");
  impl->CaPem = CertPEM(ca.get());
  impl->CertPem = CertPEM(cert.get());
  impl->KeyPem = KeyPEM(key.get());
  impl->StrangerCertPem = CertPEM(stranger.get());
  impl->StrangerKeyPem = KeyPEM(stranger_key.get());
  impl->WrongCertPem = CertPEM(wrong.get());
  if (auto st = base::WriteFileAtomic(impl->CaFile, impl->CaPem, 0644); !st)
    return base::Fail(st.error());
  return std::unique_ptr<TestCA>(new TestCA(std::move(impl)));
}

std::string TestCA::Host() { return "127.0.0.1"; }

base::Result<std::unique_ptr<TlsFront>> TestCA::Front(int plain_port) const {
  auto f = std::make_unique<nettest::Front>();
  if (auto st = f->Init(impl_->CertPem, impl_->KeyPem, plain_port); !st)
    return base::Fail(st.error());
  return std::unique_ptr<TlsFront>(std::move(f));
}

// WrongCertPem is paired with KeyPem. That works because the wrong-name certificate was made with
// the server key.
base::Result<std::unique_ptr<TlsFront>> TestCA::WrongNameFront(int plain_port) const {
  auto f = std::make_unique<nettest::Front>();
  if (auto st = f->Init(impl_->WrongCertPem, impl_->KeyPem, plain_port); !st)
    return base::Fail(st.error());
  return std::unique_ptr<TlsFront>(std::move(f));
}

// The stranger's certificate is paired with its own key. Its chain ends at a CA that SSL_CERT_FILE
// never names.
base::Result<std::unique_ptr<TlsFront>> TestCA::StrangerFront(int plain_port) const {
  auto f = std::make_unique<nettest::Front>();
  if (auto st = f->Init(impl_->StrangerCertPem, impl_->StrangerKeyPem, plain_port); !st)
    return base::Fail(st.error());
  return std::unique_ptr<TlsFront>(std::move(f));
}

// Overwrites any value already set. It affects every TLS client in the process that loads the
// default trust paths afterwards.
void TestCA::TrustInProcess() const { setenv("SSL_CERT_FILE", impl_->CaFile.c_str(), 1); }

void TestCA::Untrust() const { unsetenv("SSL_CERT_FILE"); }

const std::string& TestCA::CaPem() const { return impl_->CaPem; }

}  // namespace nettest
