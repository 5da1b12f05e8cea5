/*
 * POSIX close behind Fd::Reset; passing the number already held does not close it, so Reset(get())
 * keeps the descriptor open.
 */
#include <unistd.h>

#include "base/fd.h"

namespace base {

void Fd::Reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace base
