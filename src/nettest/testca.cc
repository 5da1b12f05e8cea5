#include "nettest/testca.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>

#include "base/files.h"

namespace nettest {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// EVP_EC_gen returns null on failure, and Create checks for that.
Key NewKey() { return Key(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The context carries both issuer and subject, so values such as "hash" and "keyid:always" can
  // be worked out from them.
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  // Returns false when the value does not parse or cannot be added. X509_add_ext stores a copy, so
  // ext is freed here either way.
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `cn` with `key`, signed by issuer (self-signed when
// issuer is null).
Cert MakeCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long serial,
              bool ca) {
  Cert cert(X509_new(), &X509_free);
  if (!cert) return cert;
  // Version 2 stands for X.509 v3, because the field counts from zero.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour ago, so a small clock difference cannot make it not yet valid, until seven
  // days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Velpadro tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // With no issuer, the certificate names itself as issuer and is signed with its own key.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (ca) {
    ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The subject key identifier is what the server certificate's "keyid:always" needs from its
    // issuer. Without it, that extension fails.
    ok = ok && AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    ok = ok && AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    ok = ok && AddExt(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    ok = ok && AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // Any failed extension or signature gives back a null certificate.
  if (!ok || X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) {
    return Cert(nullptr, &X509_free);
  }
  return cert;
}

std::string CertPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The data pointer belongs to the BIO, so it is copied into the string before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string KeyPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The private key is written unencrypted, with no cipher and no passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

base::Result<std::unique_ptr<TestCA>> TestCA::Create() {
  Key ca_key = NewKey();
  Key key = NewKey();
  if (!ca_key || !key) return base::Failf("test CA: cannot make keys");
  // The serial rises with each certificate made in the process. The first call gives the CA 1 and
  // the server 2, and the next call gives 3 and 4.
  static long serial = 1;
  Cert ca = MakeCert("Velpadro test CA", ca_key.get(), nullptr, nullptr, serial++, true);
  if (!ca) return base::Failf("test CA: cannot make the CA certificate");
  Cert cert = MakeCert("localhost", key.get(), ca.get(), ca_key.get(), serial++, false);
  if (!cert) return base::Failf("test CA: cannot make the server certificate");

  std::string tmpl = (std::filesystem::temp_directory_path() / "velpadro-ca-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the path it created.
  if (!mkdtemp(tmpl.data())) return base::Fail(base::Error::FromErrno("test CA: mkdtemp", errno));
  std::unique_ptr<TestCA> out(new TestCA());
  out->dir_ = tmpl;
  out->ca_file_ = base::JoinPath(tmpl, "ca.pem");
  out->ca_pem_ = CertPEM(ca.get());
  out->cert_pem_ = CertPEM(cert.get());
  out->key_pem_ = KeyPEM(key.get());
  if (auto st = base::WriteFileAtomic(out->ca_file_, out->ca_pem_, 0644); !st)
    return base::Fail(st.error());
  return out;
}

TestCA::~TestCA() {
  std::error_code ec;
  // Errors from removal are ignored.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// The third argument 1 overwrites any SSL_CERT_FILE that is already set.
void TestCA::TrustInProcess() const { setenv("SSL_CERT_FILE", ca_file_.c_str(), 1); }

}  // namespace nettest
