// A request on the API socket: read from a connection as the server reads
// it, then matched against the allowed calls. Forwarded calls reach a stub
// in place of the app; it checks that only allowed paths get there.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apiproxy/proxy.h"
#include "net/httpserve.h"
#include "net/unixserver.h"

namespace {

// Larger inputs would not fit the socket buffer without a second thread.
constexpr size_t kMaxInput = 100000;

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  int buf = 1 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::send(fds[0], data + off, size - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fds[0], SHUT_WR);
  ::close(fds[0]);
  auto conn = net::AdoptSocket(base::Fd(fds[1]));
  if (!conn) std::abort();
  auto req = net::ReadRequest(*conn, apiproxy::kMaxRequestBody, std::chrono::seconds(5));
  if (!req) return 0;

  static const auto ctx = base::Context::Background();
  apiproxy::Proxy proxy;
  proxy.BaseURL = "http://app.invalid";
  proxy.Token = "fuzz-token-0123456789";
  proxy.HTTP = [](const base::ContextPtr&, const net::HttpRequest& out,
                  size_t) -> base::Result<net::HttpResponse> {
    std::string_view path = out.URL;
    path.remove_prefix(std::string_view("http://app.invalid").size());
    if (!StartsWith(path, "/agent/api/documents") && !StartsWith(path, "/agent/api/computer"))
      std::abort();
    if (path.find("/../") != std::string_view::npos || path.find('?') != std::string_view::npos)
      std::abort();
    net::HttpResponse resp;
    resp.Status = 200;
    return resp;
  };
  (void)proxy.Forward(ctx, *req);
  return 0;
}
