/*
 * Reads the host name with gethostname; passing one byte less than the zeroed buffer keeps a
 * terminating zero.
 */
#include <limits.h>
#include <unistd.h>

#include "base/hostname.h"

namespace base {

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace base
