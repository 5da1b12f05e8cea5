// Named pipes: the Windows form of the agent's local endpoints (the status
// pipe and the API pipe), served and dialled with overlapped I/O. A served
// or dialled connection is a net::Stream, so the same HTTP and snapshot code
// runs over a pipe and over a Unix socket.
//
// Every instance is two-way, in byte mode, refuses remote clients, and its
// handle is not inherited. The server keeps exactly one instance waiting for
// a client at a time; a new one is created as soon as a client took it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/dial.h"

namespace net {

// The code of ServePipe's error when the security descriptor text cannot be
// turned into a descriptor (every other set-up failure has none).
inline constexpr char kPipeSecurityCode[] = "pipe_security";
// The code of DialPipe's error when every instance was taken on each try.
inline constexpr char kPipeBusyCode[] = "pipe_busy";

struct PipeServerOptions {
  // The full name, `\\.\pipe\...`.
  std::string Name;
  // The security descriptor of every instance, in SDDL form.
  std::string Sddl;
  // At most this many instances at once; 0 or less: no limit (the system's
  // 255, PIPE_UNLIMITED_INSTANCES).
  int MaxInstances = 0;
  uint32_t OutBufferSize = 65536;
  uint32_t InBufferSize = 65536;
  // True: each client is handled on the serving thread, the next instance
  // created only after the handler returned, so clients are served one
  // after another and a client that comes meanwhile finds no free instance
  // (busy). The served instance is closed (its client reads the end) only
  // once the next one exists, so the pipe never seems to be gone.
  // False: each client gets a thread of its own and the next instance is
  // created at once.
  bool OneAtATime = false;
  // When set, called once, as soon as the first instance waits for a client.
  std::function<void()> Listening;
  // For tests: called on the serving thread after each client was handed to
  // its handler (with OneAtATime: after the handler returned), before the
  // server waits for the next client.
  std::function<void()> BetweenClients;
  // For tests: called before each instance is created, with the open mode
  // and pipe mode flags it is created with (what Wine does not enforce, such
  // as a first instance's claim on the name, is checked through these).
  std::function<void(uint32_t open_mode, uint32_t pipe_mode)> Creating;
};

// Serves one connected client. `client_pid` is the process id the system
// gives for the client (0 when it cannot tell). `ctx` ends when the server
// stops; a handler that blocks must wake on it (Stream::Shutdown).
using PipeHandler =
    std::function<void(const base::ContextPtr& ctx, Stream conn, uint32_t client_pid)>;

// Creates instances of the pipe and hands each connected client to
// `handle`, until `ctx` ends; then cancels the waiting instance's pending
// connect, ends the handlers' context and waits for every handler thread
// before returning success. Errors (returned at once): the descriptor cannot
// be built (code kPipeSecurityCode), or an instance cannot be created
// ("create pipe <name>: <cause>"), among them a pipe of that name that
// exists already (made by another process: it is never joined). A failed
// wait for one client only closes that instance. Call on a thread of its
// own.
base::Status ServePipe(const base::ContextPtr& ctx, const PipeServerOptions& opts,
                       const PipeHandler& handle);

struct PipeDialOptions {
  // Opens tried in all while every instance is taken (ERROR_PIPE_BUSY); 1:
  // a busy pipe fails at once.
  int Attempts = 1;
  // The most waited for a free instance between two tries.
  std::chrono::milliseconds Retry{100};
  // When set, called after each try that found every instance taken, with
  // the number of tries so far.
  std::function<void(int tries)> Busy;
};

// Opens the pipe `name` for reading and writing. A pipe that does not exist
// fails at once ("open pipe <name>: <cause>", errno ENOENT); a busy one is
// tried again as `opts` says, then fails with code kPipeBusyCode.
base::Result<Stream> DialPipe(const base::ContextPtr& ctx, const std::string& name,
                              const PipeDialOptions& opts = {});

}  // namespace net
