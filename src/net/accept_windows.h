// A net::Stream over a TCP connection that a Windows server accepted itself
// (Winsock's accept). For the *_windows.cc files of the modules that run
// such a server.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "net/dial.h"

namespace net {

// Takes `socket` (a SOCKET value, connected) into a Stream, which closes it
// when it goes; on failure the socket is closed here.
base::Result<Stream> AdoptAcceptedSocket(std::uintptr_t socket);

}  // namespace net
