// The service's local API endpoint: the tray and the settings window, which
// run in the user's session and never see the token, send their app calls
// here; the service forwards the allowed ones to the app server with its own
// token and passes the answers back. One HTTP/1.1 exchange per connection.
//
// On Linux the endpoint is the Unix socket api.sock in the runtime folder
// (VELPADRO_RUNTIME_DIR when set and not empty, else /run/velpadro), mode
// 0666, so that any local user's session can reach it; the peer of each
// connection is read with SO_PEERCRED and logged when a call is refused. On
// Windows it is the named pipe \\.\pipe\velpadro-api, whose access list lets
// interactively signed-in users read and write and gives the local system
// account and the administrators full access; the client's process id is
// logged when a call is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "appapi/client.h"
#include "appapi/pairing.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/log.h"
#include "net/dial.h"
#include "net/httpserve.h"

namespace apiproxy {

// Largest request body forwarded.
inline constexpr size_t kMaxRequestBody = 65536;
// Largest app answer passed back.
inline constexpr size_t kMaxAnswerBody = 32u << 20;
// Unix socket only: connections served at once; further callers wait in the
// backlog of kBacklog places, and beyond that their connect fails at once
// (the window's transport tries again). Bounds the socket's share of the
// descriptors. The pipe has no such cap: every caller gets an instance.
inline constexpr int kMaxConnections = 32;
inline constexpr int kBacklog = 64;

// The API endpoint: base::RuntimeDir()/api.sock on Linux,
// \\.\pipe\velpadro-api on Windows.
std::string SocketPath();

// What the log calls the endpoint: "socket" on Linux, "pipe" on Windows.
extern const char kEndpointKind[];

// The pipe's access list (SDDL).
inline constexpr char kPipeSddl[] = "D:P(A;;GRGW;;;IU)(A;;GA;;;SY)(A;;GA;;;BA)";

// Who is on the other end of a connection, as the system tells: the process
// and, on POSIX, its user.
struct Peer {
  int64_t Pid = 0;
  std::optional<int64_t> Uid;
};

// Pairing from the settings window: given the agent's context and the code,
// an HTTP status and a failure code (empty on success); normally
// appapi::pairFromWindow.
using PairFunc =
    std::function<appapi::PairAnswer(const base::ContextPtr& ctx, const std::string& code)>;

// The server side. Read-only while serving.
struct Proxy {
  // The app server's base URL (the settings file's serverUrl).
  std::string BaseURL;
  // The computer's token, sent with every forwarded call. Never logged.
  std::string Token;
  // How forwarded calls are sent; unset: appapi::HttpClient(60 s) with no
  // redirect followed (the app's 3xx goes back to the caller as it came, so
  // the token never travels anywhere but to BaseURL).
  appapi::HttpFunc HTTP;
  // Local pairing; unset: POST /local/pair is refused.
  PairFunc Pair;
  // Where refused calls and serving troubles are logged.
  base::Logger Log;
  // Time allowed to receive a whole request; zero: 10 seconds.
  std::chrono::milliseconds ReadTimeout{0};

  // Answers one request: forwarded, answered locally, or refused. Never
  // fails: every failure becomes an error answer {"error":"<code>"}.
  net::ServerResponse Forward(const base::ContextPtr& ctx, const net::ServerRequest& req) const;

  // Reads one request from `conn`, answers it and closes the connection on
  // every way out. A request that cannot be read gets no answer, except one
  // whose body is too large, which gets 413; a connection closed before any
  // request is not logged. `peer` is logged with a refused call.
  void ServeStream(const base::ContextPtr& ctx, net::Stream conn,
                   const std::optional<Peer>& peer) const;

  // POSIX: ServeStream on the connected socket `conn`, its peer read from
  // the socket.
  void ServeConn(const base::ContextPtr& ctx, base::Fd conn) const;
};

// Serves the API endpoint at `path` (empty: SocketPath()) until ctx ends,
// each connection on a thread of its own; then waits for those threads and
// returns no error. `listening`, when set, is called once the endpoint takes
// connections.
//
// Linux: at most kMaxConnections connections at once; the socket file is
// removed on the way out if it is still the one this server made. A stale
// socket at the path is replaced; anything else there is left alone.
// Errors: "api socket: <cause>" when the socket cannot be set up or waiting
// for callers fails.
//
// Windows: one pipe instance always waits for the next caller, however many
// are being served. Errors: "api pipe security: <cause>" when the access
// list cannot be built, "api pipe: <cause>" when an instance cannot be
// created.
base::Status Serve(const base::ContextPtr& ctx, Proxy proxy, const std::string& path = "",
                   std::function<void()> listening = {});

// The answer the proxy makes itself: `status` with {"error":"<code>"}.
net::ServerResponse ErrorAnswer(int status, std::string_view code);

}  // namespace apiproxy
