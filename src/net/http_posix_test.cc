// HTTP over a Unix socket (the transport of the local API on Linux).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "base/fd.h"
#include "net/http.h"
#include "net/httpserve.h"
#include "net/unixserver.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Sends with a background context, which never ends, so only the options limit the call.
base::Result<HttpResponse> Do(const HttpRequest& req, HttpOptions opts = {}) {
  return HttpDo(base::Context::Background(), req, opts);
}

// A Unix-socket server that serves `n` connections with the server half of
// this module, one exchange each.
class LocalTestServer {
 public:
  explicit LocalTestServer(int n) {
    // mkdtemp makes a fresh private directory, and the socket lives inside it so nothing already
    // on disk collides with it.
    char tmpl[] = "/tmp/vp-net-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/api.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    // Serves exactly n connections in turn, one request and one response each, and stops early if
    // accept or adoption fails. The destructor joins this thread, so a test must make exactly n
    // successful connections, or the join blocks in accept.
    thread_ = std::thread([this, n] {
      for (int i = 0; i < n; i++) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        auto conn = AdoptSocket(base::Fd(c));
        if (!conn) return;
        auto req = ReadRequest(*conn, 1 << 20, 5s);
        // An unreadable request gets 400 "bad"; a readable one gets its target echoed in X-Target
        // and its method, Host and body echoed in the body.
        ServerResponse resp{400, {}, "bad"};
        if (req)
          resp = {200,
                  {{"X-Target", req->Target}},
                  req->Method + " " + req->Header("Host") + " " + req->Body};
        (void)WriteResponse(*conn, resp, 5s);
      }
    });
  }
  ~LocalTestServer() {
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& Path() const { return path_; }

 private:
  std::string dir_, path_;
  int fd_ = -1;
  std::thread thread_;
};

TEST(HttpTest, UnixSocketTransport) {
  // Two exchanges below reach the server; the third targets an absent path and never connects.
  LocalTestServer server(2);
  HttpOptions opts;
  opts.UnixSocket = server.Path();
  // The URL's host reaches only the Host header, which the echoed body shows.
  auto res = Do({"POST", "http://velpadro/api/print?kind=label", {}, "{}"}, opts);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->Status, 200);
  EXPECT_EQ(res->Header("X-Target"), "/api/print?kind=label");
  EXPECT_EQ(res->Body, "POST velpadro {}");
  res = Do({"GET", "http://velpadro/status", {}, ""}, opts);  // a new connection per exchange
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->Body, "GET velpadro ");

  // The absent path makes the connect fail, and its errno text is carried up through the wrapped
  // error.
  opts.UnixSocket = server.Path() + ".absent";
  res = Do({"GET", "http://velpadro/status", {}, ""}, opts);
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().Message(), HasSubstr("no such file or directory"));
}

}  // namespace
}  // namespace net
