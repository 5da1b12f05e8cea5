// A listening Unix stream socket that serves each connection on a thread of
// its own, shared by the agent's status and API sockets.
//
// The socket's place is prepared the same way for both: the folder is made
// (0755) when missing; a socket file left by a run that ended without
// cleaning up is replaced; anything else at the path (a file, a folder, a
// FIFO) is never touched and fails Listen. On the way out the socket file is
// removed only while it is still the one this server bound, so a stopping
// agent never removes a newer agent's socket.
//
// At most MaxConnections connections are served at once. While all of them
// are busy the server accepts nothing: further clients wait in the kernel's
// backlog (Backlog places), and once that is full, a client's connect fails
// at once (EAGAIN for a non-blocking one). The server's share of the
// process's descriptors is therefore bounded, whatever local users do.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/files.h"
#include "net/dial.h"

namespace net {

struct UnixServerOptions {
  // The socket's path (absolute).
  std::string Path;
  // The socket file's mode, set after bind (which applies the umask).
  base::Perm Mode = 0666;
  // Connections served at once.
  int MaxConnections = 16;
  // Connections the kernel holds for us while every slot is busy.
  int Backlog = 64;
  // When set, called once by Listen as soon as the socket takes
  // connections. The socket file exists from bind on, a moment before that
  // (a connect then is refused), so whoever starts a server on a thread of
  // its own waits for this, never for the file.
  std::function<void()> Listening;
};

// Serves one accepted connection. `ctx` ends when the server stops; a
// handler that blocks must wake on it. The handler owns `conn`.
using ConnHandler = std::function<void(const base::ContextPtr& ctx, base::Fd conn)>;

class UnixServer {
 public:
  // Prepares the path and binds and listens on it. Errors: "<path> exists
  // and is not a socket", "cannot inspect <path>: <cause>", "bind <path>:
  // <cause>" and the like.
  static base::Result<std::unique_ptr<UnixServer>> Listen(const UnixServerOptions& opts);

  UnixServer(const UnixServer&) = delete;
  UnixServer& operator=(const UnixServer&) = delete;
  // Closes the listener and removes the socket file if it is still ours.
  ~UnixServer();

  // Accepts connections until `ctx` ends, calling `handle` for each on a
  // thread of its own; then stops accepting, removes the socket file if it
  // is still ours, ends the handlers' context and joins every handler
  // thread before it returns. Returns success after `ctx` ended, an error
  // when waiting for connections fails. Call once.
  base::Status Serve(const base::ContextPtr& ctx, const ConnHandler& handle);

  const std::string& Path() const { return opts_.Path; }

 private:
  // What tells the socket file this server bound from a later one at the
  // same path: its device, inode and change time.
  struct Bound {
    uint64_t Dev = 0;
    uint64_t Ino = 0;
    int64_t CtimeSec = 0;
    int64_t CtimeNsec = 0;
    bool operator==(const Bound&) const = default;
  };

  UnixServer(UnixServerOptions opts, base::Fd listener, const Bound& bound);
  void Close();

  const UnixServerOptions opts_;
  base::Fd listener_;
  // The socket file this server bound, to recognise it on the way out.
  const Bound bound_;
};

// A Stream over `conn`, a connected stream socket (local or TCP) accepted by
// this process, or one end of a pipe; the Stream owns it from then on.
base::Result<Stream> AdoptSocket(base::Fd conn);

// Raises the soft limit of open descriptors to the hard limit, so that a
// busy agent does not run short at the default 1024. Returns the new soft
// limit.
base::Result<long> RaiseOpenFileLimit();

}  // namespace net
