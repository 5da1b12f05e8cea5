#include "net/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/scope.h"
#include "net/httpserve.h"
#include "net/tls.h"
#include "nettest/httpserver.h"
#include "nettest/testca.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::unique_ptr<nettest::HttpServer> StartServer(const nettest::TestCA* ca = nullptr) {
  auto s = nettest::HttpServer::Start(ca);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return std::move(*s);
}

base::Result<HttpResponse> Do(const HttpRequest& req, HttpOptions opts = {}) {
  return HttpDo(base::Context::Background(), req, opts);
}

TEST(HttpTest, GetAndPostCarryHeadersBodyAndStatus) {
  auto server = StartServer();
  server->SetHandler([](const ServerRequest& r) {
    if (r.target == "/missing") return ServerResponse{404, {}, "no"};
    return ServerResponse{
        201, {{"X-Echo-Method", r.method}, {"Content-Type", "text/plain"}}, "got:" + r.body};
  });

  auto get = Do({"GET", server->url() + "/api/computer?x=1", {{"Authorization", "Bearer t"}}, ""});
  ASSERT_TRUE(get.has_value()) << get.error().message();
  EXPECT_EQ(get->status, 201);
  EXPECT_EQ(get->Header("x-echo-method"), "GET");
  EXPECT_EQ(get->Header("X-Absent"), "");
  EXPECT_EQ(get->body, "got:");

  std::string json = R"({"code":"123456"})";
  auto post =
      Do({"POST", server->url() + "/api/pair", {{"Content-Type", "application/json"}}, json});
  ASSERT_TRUE(post.has_value()) << post.error().message();
  EXPECT_EQ(post->body, "got:" + json);

  auto missing =
      Do({"GET", server->url() + "/missing", {}, ""});  // a status is an answer, not an error
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);

  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/api/computer?x=1");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer t");
  EXPECT_EQ(reqs[0].Header("Host"), fmt::format("127.0.0.1:{}", server->port()));
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].Header("Content-Length"), std::to_string(json.size()));
  EXPECT_EQ(reqs[1].body, json);
}

TEST(HttpTest, RedirectsAreFollowedAsBrowsersDo) {
  auto server = StartServer();
  const std::string other_host = fmt::format("http://localhost:{}", server->port());
  server->SetHandler([&](const ServerRequest& r) -> ServerResponse {
    if (r.target == "/see-other") return {303, {{"Location", "/final"}}, ""};
    if (r.target == "/temporary") return {307, {{"Location", "final"}}, ""};
    if (r.target == "/elsewhere") return {302, {{"Location", other_host + "/final"}}, ""};
    if (r.target == "/loop") return {302, {{"Location", "/loop"}}, ""};
    return {200, {}, r.method + " " + r.body + " auth=" + r.Header("Authorization")};
  });
  struct Case {
    std::string path;
    std::string want_body;
  };
  std::vector<Case> cases = {
      {"/see-other", "GET  auth=secret"},          // 303: body dropped, becomes GET
      {"/temporary", "POST payload auth=secret"},  // 307: repeated as sent (relative Location)
      {"/elsewhere", "GET  auth="},                // another host: credentials not sent there
  };
  for (const auto& c : cases) {
    auto res = Do({"POST", server->url() + c.path, {{"Authorization", "secret"}}, "payload"});
    ASSERT_TRUE(res.has_value()) << c.path << ": " << res.error().message();
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->body, c.want_body) << c.path;
  }

  HttpOptions no_follow;
  no_follow.max_redirects = 0;
  auto res = Do({"GET", server->url() + "/see-other", {}, ""}, no_follow);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->Header("Location"), "/final");

  HttpOptions few;
  few.max_redirects = 3;
  size_t before = server->Requests().size();
  res = Do({"GET", server->url() + "/loop", {}, ""}, few);
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().message(), HasSubstr("stopped after 3 redirects"));
  EXPECT_EQ(server->Requests().size() - before, 4u);  // the first request and three redirects
}

TEST(HttpTest, TimeLimitAndContextStopAHangingServer) {
  auto server = StartServer();
  server->SetHandler([&](const ServerRequest&) {
    server->ctx()->Sleep(30s);
    return ServerResponse{200, {}, "late"};
  });
  HttpOptions opts;
  opts.timeout = 200ms;
  auto res = Do({"GET", server->url() + "/slow", {}, ""}, opts);
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().message(), HasSubstr("i/o timeout"));
  EXPECT_THAT(res.error().message(), HasSubstr("Get \"" + server->url() + "/slow\""));

  auto ctx = base::Context::Background()->Child();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  res = HttpDo(ctx, {"GET", server->url() + "/slow", {}, ""}, {});
  canceller.join();
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(base::kCanceled)) << res.error().message();
}

TEST(HttpTest, AnswerOverTheBodyLimitIsAnError) {
  auto server = StartServer();
  server->SetHandler([](const ServerRequest& r) {
    return ServerResponse{200, {}, std::string(r.target == "/big" ? 1001 : 1000, 'x')};
  });
  HttpOptions opts;
  opts.max_body = 1000;
  auto ok = Do({"GET", server->url() + "/fits", {}, ""}, opts);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->body.size(), 1000u);
  auto big = Do({"GET", server->url() + "/big", {}, ""}, opts);
  ASSERT_FALSE(big.has_value());
  EXPECT_THAT(big.error().message(), HasSubstr("larger than 1000 bytes"));
}

TEST(HttpTest, TLSVerifiesTheServer) {
  auto ca = nettest::TestCA::Create();
  ASSERT_TRUE(ca.has_value()) << ca.error().message();
  auto server = StartServer(ca->get());
  server->SetHandler([](const ServerRequest&) { return ServerResponse{204, {}, ""}; });

  auto untrusted = Do({"GET", server->url() + "/health", {}, ""});
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_THAT(untrusted.error().message(), HasSubstr("certificate"));

  (*ca)->TrustInProcess();
  auto res = Do({"GET", fmt::format("https://localhost:{}/health", server->port()), {}, ""});
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 204);
}

// Without SSL_CERT_FILE, trust comes from the hashed certificate folder
// alone, read when a handshake needs it; a folder of plain file names
// leaves the CA unknown.
TEST(HttpTest, TLSFindsTheCAInTheHashedCertificateFolder) {
  auto ca = nettest::TestCA::Create();
  ASSERT_TRUE(ca.has_value()) << ca.error().message();
  auto server = StartServer(ca->get());
  server->SetHandler([](const ServerRequest&) { return ServerResponse{204, {}, ""}; });

  BIO* bio = BIO_new_mem_buf((*ca)->ca_pem().data(), static_cast<int>((*ca)->ca_pem().size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  std::string hashed = fmt::format("{:08x}.0", X509_subject_name_hash(cert));
  X509_free(cert);

  char tmpl[] = "/tmp/vp-certs-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string folder = tmpl;
  base::ScopeExit cleanup([&] {
    unsetenv("SSL_CERT_DIR");
    std::filesystem::remove_all(folder);
  });
  unsetenv("SSL_CERT_FILE");
  setenv("SSL_CERT_DIR", folder.c_str(), 1);
  const std::string url = server->url() + "/health";

  for (const std::string name : {"velpadro-test-ca.pem", hashed.c_str()}) {
    std::ofstream(folder + "/" + name) << (*ca)->ca_pem();
    auto res = Do({"GET", url, {}, ""});
    if (name == hashed) {
      ASSERT_TRUE(res.has_value()) << res.error().message();
      EXPECT_EQ(res->status, 204);
      // Nothing is read before a handshake asks for it.
      auto ctx = NewClientTLSContext();
      ASSERT_TRUE(ctx.has_value()) << ctx.error().message();
      EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(*ctx))), 0);
      SSL_CTX_free(*ctx);
    } else {
      ASSERT_FALSE(res.has_value()) << name;
      EXPECT_THAT(res.error().message(), HasSubstr("unknown authority"));
    }
  }
}

TEST(HttpTest, DialFailuresSayWhatHappened) {
  auto res = Do({"GET", "http://nonexistent.invalid/health", {}, ""});
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().message(), HasSubstr("lookup nonexistent.invalid: no such host"));
  res = Do({"GET", "ftp://127.0.0.1/", {}, ""});
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().message(), HasSubstr("unsupported protocol scheme"));
}

// A Unix-socket server that serves `n` connections with the server half of
// this module, one exchange each.
class UnixServer {
 public:
  explicit UnixServer(int n) {
    char tmpl[] = "/tmp/vp-net-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/api.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this, n] {
      for (int i = 0; i < n; i++) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        auto req = ReadRequest(c, 1 << 20, 5s);
        ServerResponse resp{400, {}, "bad"};
        if (req)
          resp = {200,
                  {{"X-Target", req->target}},
                  req->method + " " + req->Header("Host") + " " + req->body};
        (void)WriteResponse(c, resp, 5s);
        ::close(c);
      }
    });
  }
  ~UnixServer() {
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
  int fd_ = -1;
  std::thread thread_;
};

TEST(HttpTest, UnixSocketTransport) {
  UnixServer server(2);
  HttpOptions opts;
  opts.unix_socket = server.path();
  auto res = Do({"POST", "http://velpadro/api/print?kind=label", {}, "{}"}, opts);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->Header("X-Target"), "/api/print?kind=label");
  EXPECT_EQ(res->body, "POST velpadro {}");
  res = Do({"GET", "http://velpadro/status", {}, ""}, opts);  // a new connection per exchange
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->body, "GET velpadro ");

  opts.unix_socket = server.path() + ".absent";
  res = Do({"GET", "http://velpadro/status", {}, ""}, opts);
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().message(), HasSubstr("no such file or directory"));
}

}  // namespace
}  // namespace net

namespace net {
namespace {

TEST(HttpStreamTest, HandsTheFinalBodyToTheSinkOnly) {
  auto s = nettest::HttpServer::Start();
  ASSERT_TRUE(s.has_value());
  auto& server = *s;
  const std::string big(3 << 20, 'x');  // several pieces
  server->SetHandler([&](const ServerRequest& r) {
    if (r.target == "/moved") return ServerResponse{302, {{"Location", "/file"}}, "redirect body"};
    if (r.target == "/missing") return ServerResponse{404, {}, "not here"};
    return ServerResponse{200, {}, big};
  });
  auto ctx = base::Context::Background();

  std::string got;
  int pieces = 0;
  auto sink = [&](std::string_view p) -> base::Status {
    got.append(p);
    pieces++;
    return base::Ok();
  };
  auto res = HttpStream(ctx, {"GET", server->url() + "/moved", {}, ""}, {}, sink);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(got, big);  // the redirect's own body is not passed on
  EXPECT_GT(pieces, 1);

  got.clear();
  res = HttpStream(ctx, {"GET", server->url() + "/missing", {}, ""}, {}, sink);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(got, "");

  // The sink's refusal comes back as it is, not wrapped.
  res = HttpStream(ctx, {"GET", server->url() + "/file", {}, ""}, {},
                   [](std::string_view) -> base::Status { return base::Failf("enough"); });
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "enough");
}

}  // namespace
}  // namespace net
