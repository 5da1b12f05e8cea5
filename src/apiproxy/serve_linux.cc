#include "apiproxy/proxy.h"
#include "net/unixserver.h"

namespace apiproxy {

base::Status Serve(const base::ContextPtr& ctx, Proxy proxy, const std::string& path,
                   std::function<void()> listening) {
  auto server = net::UnixServer::Listen({.Path = path.empty() ? SocketPath() : path,
                                         // Every local user's session may call; the
                                         // proxy decides what passes.
                                         .Mode = 0666,
                                         .MaxConnections = kMaxConnections,
                                         .Backlog = kBacklog,
                                         .Listening = std::move(listening)});
  if (!server) return base::Fail(base::Error::Wrap("api socket", server.error()));
  auto st = (*server)->Serve(ctx, [&proxy](const base::ContextPtr& conn_ctx, base::Fd conn) {
    proxy.ServeConn(conn_ctx, std::move(conn));
  });
  if (!st) return base::Fail(base::Error::Wrap("api socket", st.error()));
  return base::Ok();
}

}  // namespace apiproxy
