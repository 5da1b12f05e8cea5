// The status endpoint: the agent hands one fresh snapshot to every client
// that connects, then ends the stream. Nothing is read from a client; a
// snapshot holds no secret.
//
// On Linux it is a Unix stream socket any local user may connect to (mode
// 0666 in a 0755 folder). On Windows it is the named pipe
// \\.\pipe\velpadro-status (access list kPipeSddl: authenticated users read
// and write, the local system account and the administrators have full
// access), at most 16 instances, clients served one after another: a client
// that comes while another is served finds no free instance and fails at
// once.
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
// The most Read takes: a snapshot with 10 printers and 50 queued jobs is
// about 8.5 KB (some 160 bytes a job), so this is room for some 50,000
// jobs; a larger answer is refused before it is read whole.
inline constexpr size_t kMaxSnapshotBytes = 8 << 20;

// base::RuntimeDir()/status.sock on Linux; \\.\pipe\velpadro-status on
// Windows.
std::string SocketPath();

// The pipe's access list (SDDL) and its most instances.
inline constexpr char kPipeSddl[] = "D:P(A;;GRGW;;;AU)(A;;GA;;;SY)(A;;GA;;;BA)";
inline constexpr int kPipeInstances = 16;

struct ServeOptions {
  // The socket's path or the pipe's name; SocketPath() when empty.
  std::string Path;
  // How long one client may take to accept its snapshot before it is cut
  // off. A client that never reads holds only its own connection.
  std::chrono::milliseconds WriteLimit{2000};
  // Unix socket only: clients written to at once. Further clients wait in
  // the backlog; when that is full too, their connect fails at once.
  int MaxClients = 16;
  int Backlog = 16;
  // Called once the endpoint takes connections.
  std::function<void()> Listening;
};

// Serves the status endpoint until `ctx` ends and returns success once every
// client has been let go. `produce` is called once per client, one call at a
// time.
//
// Linux: removes the socket on the way out (if it is still the one this
// server made). Creates the folder (0755) when missing and replaces a stale
// socket file; a path held by anything but a socket is not touched. Returns
// early only when the socket cannot be set up or waiting for clients fails:
// "status socket: <cause>".
//
// Windows: returns early only with "status pipe security: <cause>" when the
// access list cannot be built or "status pipe: <cause>" when an instance
// cannot be created.
base::Status Serve(const base::ContextPtr& ctx, const SnapshotFunc& produce,
                   const ServeOptions& opts = {});

// Reads one snapshot from the endpoint at `path` (SocketPath() when empty)
// within `limit`. A missing endpoint (the agent is not running) or, on
// Windows, a busy pipe fails at once. Errors: the connect's,
// kStatusTimeout, "the agent's status is larger than 8 MiB" past
// kMaxSnapshotBytes, Decode's.
base::Result<Snapshot> Read(std::chrono::milliseconds limit, const std::string& path = "");

}  // namespace status
