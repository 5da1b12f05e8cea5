// An owned POSIX file descriptor, closed when the owner goes, and the one
// write-all loop for descriptors. For the POSIX side of the OS layer and
// the modules' own *_posix.cc / *_linux.cc files only: portable code uses
// base::File, base::AtomicFile and the net module's streams.
#pragma once

#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes the descriptor held (if any) and takes `fd`.
  void Reset(int fd = -1);
  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd` (a blocking descriptor), retrying short
// writes and interruptions. The error is the system's (strerror, with its
// errno); callers add what was being written.
Status WriteAll(int fd, std::string_view data);

}  // namespace base
