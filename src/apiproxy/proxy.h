// The service's local API socket: the tray and the settings window, which run
// in the user's session and never see the token, send their app calls here;
// the service forwards the allowed ones to the app server with its own token
// and passes the answers back. One HTTP/1.1 exchange per connection.
//
// The socket is api.sock in the runtime folder (VELPADRO_RUNTIME_DIR when set
// and not empty, else /run/velpadro), mode 0666, so that any local user's
// session can reach it; the peer of each connection is read with SO_PEERCRED
// and logged when a call is refused.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "appapi/client.h"
#include "appapi/pairing.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/log.h"
#include "net/httpserve.h"

namespace apiproxy {

// Largest request body forwarded.
inline constexpr size_t kMaxRequestBody = 65536;
// Largest app answer passed back.
inline constexpr size_t kMaxAnswerBody = 32u << 20;
// Connections served at once; further callers wait in the backlog of
// kBacklog places, and beyond that their connect fails at once (the window's
// transport tries again). Bounds the socket's share of the descriptors.
inline constexpr int kMaxConnections = 32;
inline constexpr int kBacklog = 64;

// The API socket's path: base::RuntimeDir()/api.sock.
std::string SocketPath();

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

  // Reads one request from the connected socket `conn`, answers it and
  // closes the connection on every way out. A request that cannot be read
  // gets no answer, except one whose body is too large, which gets 413; a
  // connection closed before any request is not logged.
  void ServeConn(const base::ContextPtr& ctx, base::Fd conn) const;
};

// Serves the API socket at `path` (empty: SocketPath()) until ctx ends, each
// connection on a thread of its own, at most kMaxConnections at once; then
// removes the socket file if it is still the one it made, waits for those
// threads and returns no error. A stale socket at the path is replaced;
// anything else there is left alone. Errors: "api socket: <cause>" when the
// socket cannot be set up or waiting for callers fails. `listening`, when
// set, is called once the socket takes connections.
base::Status Serve(const base::ContextPtr& ctx, Proxy proxy, const std::string& path = "",
                   std::function<void()> listening = {});

// The answer the proxy makes itself: `status` with {"error":"<code>"}.
net::ServerResponse ErrorAnswer(int status, std::string_view code);

}  // namespace apiproxy
