/*
 * Serves the API proxy on a Unix domain socket. Serve listens at the given path, or at api.sock in
 * the runtime directory when the path is empty, and passes each accepted descriptor to
 * Proxy::ServeConn. ServeConn reads the connecting process's credentials, turns the descriptor
 * into a stream and hands both to ServeStream. Listen and serve errors come back wrapped as "api
 * socket".
 */
#include <sys/socket.h>

#include "apiproxy/proxy.h"
#include "base/files.h"
#include "net/unixserver.h"

namespace apiproxy {
namespace {

// SO_PEERCRED yields the pid and uid of the connecting process; if the query fails, the connection
// is still served, only without a peer.
std::optional<Peer> PeerOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return Peer{.Pid = cred.pid, .Uid = cred.uid};
}

}  // namespace

const char kEndpointKind[] = "socket";

std::string SocketPath() { return base::JoinPath(base::RuntimeDir(), "api.sock"); }

void Proxy::ServeConn(const base::ContextPtr& ctx, base::Fd conn) const {
  // Credentials must be read before conn is moved into AdoptSocket, which leaves conn unusable.
  auto peer = PeerOf(conn.get());
  auto adopted = net::AdoptSocket(std::move(conn));
  if (!adopted) return;
  ServeStream(ctx, std::move(*adopted), peer);
}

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
  // proxy lives in Serve's frame, and the server's Serve returns before this frame ends, so
  // capturing it by reference holds.
  auto st = (*server)->Serve(ctx, [&proxy](const base::ContextPtr& conn_ctx, base::Fd conn) {
    proxy.ServeConn(conn_ctx, std::move(conn));
  });
  if (!st) return base::Fail(base::Error::Wrap("api socket", st.error()));
  return base::Ok();
}

}  // namespace apiproxy
