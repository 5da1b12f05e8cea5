// The status socket: a Unix stream socket on which the agent hands one fresh
// snapshot to every client that connects, then ends the stream. Nothing is
// read from a client. Any local user may connect (socket mode 0666 in a 0755
// folder); a snapshot holds no secret.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "status/snapshot.h"
#include "status/source.h"

namespace status {

inline constexpr char kSocketName[] = "status.sock";
// What both readers (the tray and the settings window) wait for an answer.
inline constexpr std::chrono::seconds kReadLimit{2};

// Read's error when no whole answer came within its time limit.
inline const base::ErrorTag kStatusTimeout{"status timeout"};

// base::RuntimeDir()/status.sock.
std::string SocketPath();

struct ServeOptions {
  // The socket's path; SocketPath() when empty.
  std::string Path;
  // How long one client may take to accept its snapshot before it is cut
  // off. A client that never reads holds only its own connection.
  std::chrono::milliseconds WriteLimit{2000};
  // Clients written to at once. Further clients wait in the backlog; when
  // that is full too, their connect fails at once.
  int MaxClients = 16;
  int Backlog = 16;
  // Called once the socket takes connections (net::UnixServerOptions).
  std::function<void()> Listening;
};

// Serves the status socket until `ctx` ends, then removes the socket (if it
// is still the one this server made) and returns success once every client
// thread has ended. Creates the folder (0755) when missing and replaces a
// stale socket file; a path held by anything but a socket is not touched.
// `produce` is called once per client, one call at a time. Returns early
// only when the socket cannot be set up or waiting for clients fails:
// "status socket: <cause>".
base::Status Serve(const base::ContextPtr& ctx, const SnapshotFunc& produce,
                   const ServeOptions& opts = {});

base::Result<Snapshot> Read(std::chrono::milliseconds limit, const std::string& path = "");

}  // namespace status
