// A certificate authority made at test time, and a server certificate it
// signed for 127.0.0.1 and "localhost".
//
// To make clients trust it, point SSL_CERT_FILE at ca_file() with setenv
// before the client dials: OpenSSL reads that variable each time a TLS
// context loads its default trust paths, which our clients do per
// connection, so setting it any time before the dial works.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace nettest {

class TestCA {
 public:
  // Makes the keys and certificates and writes the CA certificate (PEM) to
  // "ca.pem" in a new temporary folder, removed by the destructor.
  static base::Result<std::unique_ptr<TestCA>> Create();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // Path of the CA certificate file.
  const std::string& CaFile() const { return ca_file_; }
  const std::string& CaPem() const { return ca_pem_; }
  // The server certificate (for 127.0.0.1 and localhost) and its key, PEM.
  const std::string& ServerCertPem() const { return cert_pem_; }
  const std::string& ServerKeyPem() const { return key_pem_; }

  // Points SSL_CERT_FILE at ca_file() (setenv, overwriting).
  void TrustInProcess() const;

 private:
  TestCA() = default;
  std::string dir_;
  std::string ca_file_;
  std::string ca_pem_;
  std::string cert_pem_;
  std::string key_pem_;
};

}  // namespace nettest
