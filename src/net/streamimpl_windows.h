// The Windows form of net::Stream's inside: each kind of connection (a
// named pipe's handle, a socket) implements these calls, and Stream's own
// members forward to them (stream_windows.cc). For the net module's
// *_windows.cc files only.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "net/dial.h"

namespace net {

struct Stream::Impl {
  virtual ~Impl() = default;
  // As Stream's members of the same names.
  virtual base::Result<size_t> ReadSome(std::string& out, size_t max, Clock::time_point deadline,
                                        std::string_view op) = 0;
  virtual base::Status WriteAll(std::string_view data, Clock::time_point deadline,
                                std::string_view op) = 0;
  virtual bool Quiet() = 0;
  virtual void CloseWrite() = 0;
  virtual void Shutdown() = 0;
};

}  // namespace net
