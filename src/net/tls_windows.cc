// TLS on Windows: Schannel through SSPI, over the stream's own socket. The
// handshake tokens and records pass through buffers of this file; the
// socket's asynchronous reads and writes carry them. The peer's certificate
// is checked here, against the system's store and the host name, so that
// the failure can be worded as on Linux.
// Windows' headers in their order: each needs the ones before it.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <subauth.h>
#include <wincrypt.h>
#define SECURITY_WIN32
// SCH_CREDENTIALS, the form that takes TLS 1.3.
#define SCHANNEL_USE_BLACKLISTS
#include <schannel.h>
#include <security.h>
#include <sspi.h>
// clang-format on

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "base/text.h"
#include "base/utf16.h"
#include "net/tls.h"

namespace net {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

namespace {

constexpr size_t kReadPiece = 16 << 10;
constexpr unsigned char kAlertRecord = 21;

// Errors of the TLS layer itself, as error codes for Asio's handlers.
enum class TlsErr {
  kHandshake = 1,  // the handshake failed (see HandshakeError)
  kTruncated,      // the peer closed without a close notification
  kDecrypt,        // a record could not be decrypted
  kEncrypt,
};

class TlsCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int v) const override {
    switch (static_cast<TlsErr>(v)) {
      case TlsErr::kHandshake:
        return "handshake failed";
      case TlsErr::kTruncated:
        return "stream truncated";
      case TlsErr::kDecrypt:
        return "cannot decrypt a record";
      case TlsErr::kEncrypt:
        return "cannot encrypt a record";
    }
    return "tls error";
  }
};

const TlsCategory& Category() {
  static const TlsCategory category;
  return category;
}

ErrorCode MakeError(TlsErr e) { return ErrorCode(static_cast<int>(e), Category()); }

// "0x80090325" and the system's text for an SSPI status.
std::string StatusText(SECURITY_STATUS st) {
  wchar_t* msg = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(st), 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text;
  if (n > 0 && msg != nullptr) {
    text = base::Utf8FromWide(std::wstring_view(msg, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
      text.pop_back();
  }
  if (msg != nullptr) LocalFree(msg);
  std::string code = fmt::format("0x{:08x}", static_cast<uint32_t>(st));
  return text.empty() ? code : base::AsciiLower(text) + " (" + code + ")";
}

// The words of a chain-policy failure, as OpenSSL's verification would put
// them.
std::string PolicyText(DWORD err) {
  switch (err) {
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_CHAINING):
      return "certificate signed by unknown authority";
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return "certificate is not valid for the requested host name";
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return "certificate has expired or is not yet valid";
    case static_cast<DWORD>(CERT_E_REVOKED):
      return "certificate revoked";
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
      return "certificate specifies an incompatible key usage";
    default:
      return StatusText(static_cast<SECURITY_STATUS>(err));
  }
}

bool IsIPAddress(const std::string& host) {
  sockaddr_storage sa{};
  int len = sizeof sa;
  std::wstring w = base::WideFromUtf8(host);
  return WSAStringToAddressW(w.data(), AF_INET, nullptr, reinterpret_cast<sockaddr*>(&sa), &len) ==
             0 ||
         (len = sizeof sa, WSAStringToAddressW(w.data(), AF_INET6, nullptr,
                                               reinterpret_cast<sockaddr*>(&sa), &len) == 0);
}

}  // namespace

struct TlsStream::Engine {
  explicit Engine(next_layer_type& s) : Socket(s) {}
  ~Engine() {
    if (HaveCtxt) DeleteSecurityContext(&Ctxt);
    if (HaveCred) FreeCredentialsHandle(&Cred);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  base::Status Acquire();
  // One step of the handshake with what In holds; fills Out with what to
  // send. Returns SEC_E_OK when done, SEC_I_CONTINUE_NEEDED or
  // SEC_E_INCOMPLETE_MESSAGE to go on, an error otherwise.
  SECURITY_STATUS Step();
  // Checks the peer's certificate chain and name; empty when good.
  std::string Verify();
  void Handshake(DoneHandler h);
  void AfterStep(SECURITY_STATUS st, DoneHandler h);
  void ReadMore(DoneHandler h);
  void FinishHandshake(DoneHandler h, ErrorCode ec);
  void Read(asio::mutable_buffer b, IoHandler h);
  // Decrypts what In holds into Plain; false on a decryption error.
  bool Decrypt();
  void Write(asio::const_buffer b, IoHandler h);
  void Shutdown(DoneHandler h);

  next_layer_type& Socket;
  CredHandle Cred{};
  bool HaveCred = false;
  CtxtHandle Ctxt{};
  bool HaveCtxt = false;
  std::string Host;
  std::wstring Target;  // the name Schannel sends and checks against
  bool IP = false;
  SecPkgContext_StreamSizes Sizes{};

  std::vector<char> In;     // received, not yet used
  std::vector<char> Out;    // a handshake token or close notification to send
  std::vector<char> Plain;  // decrypted, not yet taken by a read
  size_t PlainAt = 0;
  std::vector<char> Sealed;  // the records of the write in progress
  bool Established = false;  // the handshake succeeded
  bool PeerClosed = false;   // the close notification came
  bool Renegotiating = false;
  std::string VerifyError;      // why the peer's certificate was refused
  std::string HandshakeDetail;  // why the handshake failed otherwise
  SECURITY_STATUS DecryptStatus = SEC_E_OK;
};

base::Status TlsStream::Engine::Acquire() {
  // TLS 1.2 and later: the older ones are disabled outright.
  TLS_PARAMETERS params{};
  params.grbitDisabledProtocols =
      SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
  SCH_CREDENTIALS cred{};
  cred.dwVersion = SCH_CREDENTIALS_VERSION;
  cred.dwFlags =
      SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  cred.cTlsParameters = 1;
  cred.pTlsParameters = &params;
  TimeStamp expiry;
  wchar_t package[] = UNISP_NAME_W;
  SECURITY_STATUS st = AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr,
                                                 &cred, nullptr, nullptr, &Cred, &expiry);
  if (st != SEC_E_OK) {
    // Systems before Windows 10 1809 know only the older form.
    SCHANNEL_CRED old{};
    old.dwVersion = SCHANNEL_CRED_VERSION;
    old.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
    old.dwFlags = cred.dwFlags;
    st = AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &old, nullptr,
                                   nullptr, &Cred, &expiry);
  }
  if (st != SEC_E_OK) return base::Failf("tls: cannot make the credentials: {}", StatusText(st));
  HaveCred = true;
  return base::Ok();
}

SECURITY_STATUS TlsStream::Engine::Step() {
  SecBuffer in[2] = {{static_cast<unsigned long>(In.size()), SECBUFFER_TOKEN, In.data()},
                     {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
  SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
  SecBufferDesc out_desc{SECBUFFER_VERSION, 2, out};
  const unsigned long want = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                             ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                             ISC_REQ_MANUAL_CRED_VALIDATION | ISC_REQ_EXTENDED_ERROR;
  unsigned long got = 0;
  TimeStamp expiry;
  // Addresses are not sent as a server name; the chain check below matches
  // them.
  wchar_t* target = IP ? nullptr : Target.data();
  SECURITY_STATUS st = InitializeSecurityContextW(
      &Cred, HaveCtxt ? &Ctxt : nullptr, target, want, 0, 0, HaveCtxt ? &in_desc : nullptr, 0,
      HaveCtxt ? nullptr : &Ctxt, &out_desc, &got, &expiry);
  if (!HaveCtxt && (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED)) HaveCtxt = true;
  Out.clear();
  for (auto& b : out) {
    if (b.BufferType == SECBUFFER_TOKEN && b.cbBuffer > 0 && b.pvBuffer != nullptr) {
      const char* p = static_cast<const char*>(b.pvBuffer);
      Out.insert(Out.end(), p, p + b.cbBuffer);
    }
    if (b.pvBuffer != nullptr) FreeContextBuffer(b.pvBuffer);
  }
  if (st == SEC_E_INCOMPLETE_MESSAGE) return st;  // In is kept whole
  if (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED) {
    // What follows the token belongs to the next step (or the first records).
    if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
      In.erase(In.begin(), In.end() - in[1].cbBuffer);
    } else {
      In.clear();
    }
  }
  return st;
}

std::string TlsStream::Engine::Verify() {
  PCCERT_CONTEXT cert = nullptr;
  SECURITY_STATUS st = QueryContextAttributesW(&Ctxt, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert);
  if (st != SEC_E_OK || cert == nullptr) return "no certificate from the server";
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  std::string why;
  if (!CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &para, 0, nullptr,
                               &chain)) {
    why = StatusText(static_cast<SECURITY_STATUS>(HRESULT_FROM_WIN32(GetLastError())));
  } else {
    std::wstring name = Target;
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    // The chain's own verdict first: Wine's SSL policy passes a chain that
    // ends at an unknown issuer.
    const DWORD chain_err =
        chain->TrustStatus.dwErrorStatus &
        ~(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
    if ((chain_err & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT)) != 0) {
      why = PolicyText(static_cast<DWORD>(CERT_E_UNTRUSTEDROOT));
    } else if ((chain_err & CERT_TRUST_IS_NOT_TIME_VALID) != 0) {
      why = PolicyText(static_cast<DWORD>(CERT_E_EXPIRED));
    } else if (chain_err != 0) {
      why = fmt::format("certificate chain is not valid (trust status 0x{:x})", chain_err);
    } else if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
      why = StatusText(static_cast<SECURITY_STATUS>(HRESULT_FROM_WIN32(GetLastError())));
    } else if (status.dwError != 0) {
      why = PolicyText(status.dwError);
    }
    CertFreeCertificateChain(chain);
  }
  CertFreeCertificateContext(cert);
  return why;
}

void TlsStream::Engine::FinishHandshake(DoneHandler h, ErrorCode ec) {
  asio::post(Socket.get_executor(), [h = std::move(h), ec]() mutable { std::move(h)(ec); });
}

void TlsStream::Engine::Handshake(DoneHandler h) {
  SECURITY_STATUS st = Step();
  if (Out.empty()) return AfterStep(st, std::move(h));
  // The token (or an alert, when the step failed) goes out first.
  asio::async_write(Socket, asio::buffer(Out),
                    [this, st, h = std::move(h)](ErrorCode ec, size_t) mutable {
                      Out.clear();
                      if (ec && (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED)) {
                        HandshakeDetail = base::AsciiLower(ec.message());
                        return std::move(h)(ec);
                      }
                      AfterStep(st, std::move(h));
                    });
}

void TlsStream::Engine::AfterStep(SECURITY_STATUS st, DoneHandler h) {
  if (st == SEC_I_CONTINUE_NEEDED && !In.empty()) return Handshake(std::move(h));
  if (st == SEC_I_CONTINUE_NEEDED || st == SEC_E_INCOMPLETE_MESSAGE) return ReadMore(std::move(h));
  if (st != SEC_E_OK) {
    HandshakeDetail = StatusText(st);
    return FinishHandshake(std::move(h), MakeError(TlsErr::kHandshake));
  }
  SecPkgContext_ConnectionInfo info{};
  if (QueryContextAttributesW(&Ctxt, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK &&
      (info.dwProtocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT)) == 0) {
    HandshakeDetail = "the server offers no TLS 1.2 or later";
    return FinishHandshake(std::move(h), MakeError(TlsErr::kHandshake));
  }
  VerifyError = Verify();
  if (!VerifyError.empty()) return FinishHandshake(std::move(h), MakeError(TlsErr::kHandshake));
  st = QueryContextAttributesW(&Ctxt, SECPKG_ATTR_STREAM_SIZES, &Sizes);
  if (st != SEC_E_OK) {
    HandshakeDetail = StatusText(st);
    return FinishHandshake(std::move(h), MakeError(TlsErr::kHandshake));
  }
  // Records that came with the last token stay in In for the first read.
  Established = true;
  FinishHandshake(std::move(h), {});
}

void TlsStream::Engine::ReadMore(DoneHandler h) {
  size_t old = In.size();
  In.resize(old + kReadPiece);
  Socket.async_read_some(asio::buffer(In.data() + old, kReadPiece),
                         [this, old, h = std::move(h)](ErrorCode ec, size_t n) mutable {
                           In.resize(old + n);
                           if (ec) {
                             HandshakeDetail = ec == asio::error::eof
                                                   ? "the server closed the connection"
                                                   : base::AsciiLower(ec.message());
                             return std::move(h)(ec);
                           }
                           Handshake(std::move(h));
                         });
}

bool TlsStream::Engine::Decrypt() {
  while (!In.empty() && !PeerClosed) {
    if (Renegotiating) {
      // A handshake message after the handshake (TLS 1.3 tickets, a key
      // update): Schannel takes it through the handshake call.
      SECURITY_STATUS st = Step();
      if (st == SEC_E_INCOMPLETE_MESSAGE) return true;
      if (st != SEC_E_OK && st != SEC_I_CONTINUE_NEEDED) {
        DecryptStatus = st;
        return false;
      }
      Renegotiating = st == SEC_I_CONTINUE_NEEDED;
      continue;
    }
    SecBuffer bufs[4] = {{static_cast<unsigned long>(In.size()), SECBUFFER_DATA, In.data()},
                         {0, SECBUFFER_EMPTY, nullptr},
                         {0, SECBUFFER_EMPTY, nullptr},
                         {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
    // The record's type, readable before decryption up to TLS 1.2.
    const bool alert = static_cast<unsigned char>(In[0]) == kAlertRecord;
    SECURITY_STATUS st = DecryptMessage(&Ctxt, &desc, 0, nullptr);
    if (st == SEC_E_INCOMPLETE_MESSAGE) return true;
    if (st != SEC_E_OK && st != SEC_I_CONTEXT_EXPIRED && st != SEC_I_RENEGOTIATE) {
      DecryptStatus = st;
      return false;
    }
    size_t extra = 0;
    bool data = false;
    for (auto& b : bufs) {
      if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
        data = true;
        const char* p = static_cast<const char*>(b.pvBuffer);
        Plain.insert(Plain.end(), p, p + b.cbBuffer);
      } else if (b.BufferType == SECBUFFER_EXTRA) {
        extra = b.cbBuffer;
      }
    }
    In.erase(In.begin(), In.end() - extra);
    // Wine's Schannel returns the close notification as an empty record,
    // where Windows says SEC_I_CONTEXT_EXPIRED: an alert record that
    // decrypts to nothing ends the stream as well.
    if (st == SEC_I_CONTEXT_EXPIRED || (alert && !data)) PeerClosed = true;
    if (st == SEC_I_RENEGOTIATE) Renegotiating = true;
  }
  return true;
}

void TlsStream::Engine::Read(asio::mutable_buffer b, IoHandler h) {
  auto deliver = [this, b]() -> size_t {
    size_t n = std::min(b.size(), Plain.size() - PlainAt);
    std::memcpy(b.data(), Plain.data() + PlainAt, n);
    PlainAt += n;
    if (PlainAt == Plain.size()) {
      Plain.clear();
      PlainAt = 0;
    }
    return n;
  };
  auto finish = [this](IoHandler h, ErrorCode ec, size_t n) {
    asio::post(Socket.get_executor(), [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  };
  if (b.size() == 0) return finish(std::move(h), {}, 0);
  if (Plain.size() > PlainAt) return finish(std::move(h), {}, deliver());
  if (!Decrypt()) return finish(std::move(h), MakeError(TlsErr::kDecrypt), 0);
  if (Plain.size() > PlainAt) return finish(std::move(h), {}, deliver());
  if (PeerClosed) return finish(std::move(h), asio::error::eof, 0);
  size_t old = In.size();
  In.resize(old + kReadPiece);
  Socket.async_read_some(asio::buffer(In.data() + old, kReadPiece),
                         [this, b, old, h = std::move(h)](ErrorCode ec, size_t n) mutable {
                           In.resize(old + n);
                           if (ec == asio::error::eof) ec = MakeError(TlsErr::kTruncated);
                           if (ec) return std::move(h)(ec, size_t{0});
                           Read(b, std::move(h));
                         });
}

void TlsStream::Engine::Write(asio::const_buffer b, IoHandler h) {
  // Whole records of at most the largest message size each.
  Sealed.clear();
  const char* p = static_cast<const char*>(b.data());
  size_t left = b.size();
  size_t taken = 0;
  while (left > 0) {
    size_t n = std::min<size_t>(left, Sizes.cbMaximumMessage);
    size_t at = Sealed.size();
    Sealed.resize(at + Sizes.cbHeader + n + Sizes.cbTrailer);
    char* rec = Sealed.data() + at;
    std::memcpy(rec + Sizes.cbHeader, p + taken, n);
    SecBuffer bufs[4] = {{Sizes.cbHeader, SECBUFFER_STREAM_HEADER, rec},
                         {static_cast<unsigned long>(n), SECBUFFER_DATA, rec + Sizes.cbHeader},
                         {Sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, rec + Sizes.cbHeader + n},
                         {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
    if (EncryptMessage(&Ctxt, 0, &desc, 0) != SEC_E_OK) {
      asio::post(Socket.get_executor(), [h = std::move(h)]() mutable {
        std::move(h)(MakeError(TlsErr::kEncrypt), size_t{0});
      });
      return;
    }
    // The trailer may come out shorter than its room.
    Sealed.resize(at + bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer);
    taken += n;
    left -= n;
  }
  asio::async_write(Socket, asio::buffer(Sealed),
                    [taken, h = std::move(h)](ErrorCode ec, size_t) mutable {
                      std::move(h)(ec, ec ? size_t{0} : taken);
                    });
}

void TlsStream::Engine::Shutdown(DoneHandler h) {
  DWORD kind = SCHANNEL_SHUTDOWN;
  SecBuffer in{sizeof kind, SECBUFFER_TOKEN, &kind};
  SecBufferDesc in_desc{SECBUFFER_VERSION, 1, &in};
  SECURITY_STATUS st = ApplyControlToken(&Ctxt, &in_desc);
  if (st != SEC_E_OK) {
    return FinishHandshake(std::move(h), MakeError(TlsErr::kEncrypt));
  }
  // The close notification comes out of the handshake call.
  In.clear();
  SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out};
  unsigned long got = 0;
  TimeStamp expiry;
  st = InitializeSecurityContextW(&Cred, &Ctxt, IP ? nullptr : Target.data(),
                                  ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                      ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                      ISC_REQ_STREAM,
                                  0, 0, nullptr, 0, nullptr, &out_desc, &got, &expiry);
  Out.clear();
  if (out.pvBuffer != nullptr) {
    const char* p = static_cast<const char*>(out.pvBuffer);
    Out.assign(p, p + out.cbBuffer);
    FreeContextBuffer(out.pvBuffer);
  }
  if (Out.empty()) return FinishHandshake(std::move(h), {});
  asio::async_write(Socket, asio::buffer(Out),
                    [this, h = std::move(h)](ErrorCode ec, size_t) mutable {
                      Out.clear();
                      std::move(h)(ec);
                    });
}

TlsStream::TlsStream(boost::asio::io_context& ioc) : socket_(ioc) {}
TlsStream::TlsStream(next_layer_type socket) : socket_(std::move(socket)) {}
TlsStream::~TlsStream() = default;

base::Status TlsStream::PrepareClient(const std::string& host) {
  auto engine = std::make_unique<Engine>(socket_);
  engine->Host = host;
  engine->Target = base::WideFromUtf8(host);
  engine->IP = IsIPAddress(host);
  if (auto st = engine->Acquire(); !st) return st;
  engine_ = std::move(engine);
  return base::Ok();
}

base::Error TlsStream::HandshakeError(const ErrorCode& ec) const {
  if (engine_ && !engine_->VerifyError.empty()) {
    return base::Error("tls: failed to verify certificate: x509: " + engine_->VerifyError)
        .WithCode("certificate");
  }
  std::string detail = engine_ && !engine_->HandshakeDetail.empty()
                           ? engine_->HandshakeDetail
                           : base::AsciiLower(ec.message());
  return base::Error(fmt::format("tls: handshake: {}", detail));
}

bool IsTruncation(const boost::system::error_code& ec) {
  return ec == MakeError(TlsErr::kTruncated);
}

namespace {

template <class Handler, class... Args>
void NotReady(TlsStream::next_layer_type& socket, Handler h, Args... args) {
  asio::post(socket.get_executor(), [h = std::move(h), args...]() mutable {
    std::move(h)(asio::error::not_connected, args...);
  });
}

}  // namespace

void TlsStream::StartHandshake(DoneHandler h) {
  if (!engine_) return NotReady(socket_, std::move(h));
  engine_->Handshake(std::move(h));
}

void TlsStream::StartRead(asio::mutable_buffer b, IoHandler h) {
  if (!engine_ || !engine_->Established) return NotReady(socket_, std::move(h), size_t{0});
  engine_->Read(b, std::move(h));
}

void TlsStream::StartWrite(asio::const_buffer b, IoHandler h) {
  if (!engine_ || !engine_->Established) return NotReady(socket_, std::move(h), size_t{0});
  engine_->Write(b, std::move(h));
}

void TlsStream::StartShutdown(DoneHandler h) {
  if (!engine_ || !engine_->Established) return NotReady(socket_, std::move(h));
  engine_->Shutdown(std::move(h));
}

void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec) {
  // Only Beast's synchronous close calls this; the clients here close
  // asynchronously. The socket's own teardown ends the connection.
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace net
