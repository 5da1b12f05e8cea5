#include <cstring>
#include <system_error>

#include "base/error.h"

namespace base {

std::string ErrorText(int err) {
  char buf[256] = {};
  if (strerror_s(buf, sizeof buf, err) == 0 && std::strncmp(buf, "Unknown error", 13) != 0) {
    return buf;
  }
  // The C runtime knows only the classic numbers; the POSIX network ones
  // (ECONNREFUSED and the like) get their text from the standard library.
  return std::generic_category().message(err);
}

}  // namespace base
