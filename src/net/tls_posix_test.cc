/*
 * Checks how the OpenSSL client finds its trust when SSL_CERT_FILE is unset. A test CA signs a
 * local HTTPS server, and the CA's certificate is written into a temporary folder named by
 * SSL_CERT_DIR: first under a plain file name, then under its subject-hash name. The request must
 * fail with "unknown authority" after the first write and succeed after the second.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/scope.h"
#include "net/http.h"
#include "net/httpserve.h"
#include "net/tls_openssl.h"
#include "nettest/httpserver.h"
#include "nettest/testca.h"

namespace net {
namespace {

using ::testing::HasSubstr;

base::Result<HttpResponse> Do(const HttpRequest& req) {
  return HttpDo(base::Context::Background(), req, HttpOptions{});
}

// Without SSL_CERT_FILE, trust comes from the hashed certificate folder
// alone, read when a handshake needs it; a folder of plain file names
// leaves the CA unknown.
TEST(OpenSSLTrustTest, FindsTheCAInTheHashedCertificateFolder) {
  auto ca = nettest::TestCA::Create();
  ASSERT_TRUE(ca.has_value()) << ca.error().Message();
  auto server = nettest::HttpServer::Start(ca->get()).value();
  server->SetHandler([](const ServerRequest&) { return ServerResponse{204, {}, ""}; });

  BIO* bio = BIO_new_mem_buf((*ca)->CaPem().data(), static_cast<int>((*ca)->CaPem().size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  // This is the name the folder lookup searches for: the subject hash as eight lowercase hex
  // digits plus ".0". For example, hash 0x1a2b3c4d gives "1a2b3c4d.0".
  std::string hashed = fmt::format("{:08x}.0", X509_subject_name_hash(cert));
  X509_free(cert);

  char tmpl[] = "/tmp/vp-certs-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string folder = tmpl;
  // Runs on every exit, including a failed ASSERT, so the environment variable and the folder do
  // not leak into other tests.
  base::ScopeExit cleanup([&] {
    unsetenv("SSL_CERT_DIR");
    std::filesystem::remove_all(folder);
  });
  unsetenv("SSL_CERT_FILE");
  setenv("SSL_CERT_DIR", folder.c_str(), 1);
  const std::string url = server->URL() + "/health";

  // The order matters. The plain-named file stays in the folder, so the second pass shows that the
  // hashed name, not just any file, is what gets found.
  for (const std::string name : {"velpadro-test-ca.pem", hashed.c_str()}) {
    std::ofstream(folder + "/" + name) << (*ca)->CaPem();
    auto res = Do({"GET", url, {}, ""});
    if (name == hashed) {
      ASSERT_TRUE(res.has_value()) << res.error().Message();
      EXPECT_EQ(res->Status, 204);
      // Nothing is read before a handshake asks for it.
      auto ctx = NewClientTLSContext();
      ASSERT_TRUE(ctx.has_value()) << ctx.error().Message();
      // The count is of what the store holds when the context is created.
      EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(*ctx))), 0);
      SSL_CTX_free(*ctx);
    } else {
      // With only the plain name present, the CA is not found.
      ASSERT_FALSE(res.has_value()) << name;
      EXPECT_THAT(res.error().Message(), HasSubstr("unknown authority"));
    }
  }
}

}  // namespace
}  // namespace net
