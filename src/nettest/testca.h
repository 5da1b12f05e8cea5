// A certificate authority made at test time, a server certificate it signed
// for 127.0.0.1 and "localhost", and TLS ports in front of the plain test
// servers that present that certificate.
//
// Linux: the keys and certificates are made in process with OpenSSL, and a
// front terminates TLS in process. TrustInProcess points SSL_CERT_FILE at
// the CA file: OpenSSL reads that variable each time a TLS context loads
// its default trust paths, which our clients do per connection, so setting
// it any time before the dial works.
//
// Windows: Wine's Schannel has no server side and no TLS library is
// packaged for mingw, so a helper on the host (tlsfront.py, started through
// Wine) makes the CA and terminates TLS, relaying each connection to the
// plain port. Wine's chain engine reads the LocalMachine "Root" store once,
// at the process's first certificate check, and never again: so one helper
// and one CA serve the whole process, imported into that store when the
// first TestCA is made, and they stay trusted until the process ends
// (TrustInProcess and Untrust change nothing there). Wine checks host names
// only, never addresses, so clients dial Host() ("localhost").
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace nettest {

// A TLS port in front of a plain port: each connection to it is relayed to
// the plain port once the TLS handshake is done. Stops relaying when it
// goes.
class TlsFront {
 public:
  virtual ~TlsFront() = default;
  virtual int Port() const = 0;
};

class TestCA {
 public:
  // Makes the keys and certificates (and, on Windows, starts the helper).
  static base::Result<std::unique_ptr<TestCA>> Create();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // The host name a TLS client dials to be accepted: "127.0.0.1" on Linux,
  // "localhost" on Windows.
  static std::string Host();

  // Puts TLS with the CA's server certificate in front of 127.0.0.1:`plain_port`.
  base::Result<std::unique_ptr<TlsFront>> Front(int plain_port) const;
  // The same with a certificate for the same names signed by another CA,
  // which nothing trusts.
  base::Result<std::unique_ptr<TlsFront>> StrangerFront(int plain_port) const;
  // The same with a certificate from this CA for elsewhere.example only.
  base::Result<std::unique_ptr<TlsFront>> WrongNameFront(int plain_port) const;

  // Makes this process's TLS clients trust the CA, and stop trusting it.
  void TrustInProcess() const;
  void Untrust() const;

  // The CA's certificate, PEM.
  const std::string& CaPem() const;

  struct Impl;

 private:
  explicit TestCA(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nettest
