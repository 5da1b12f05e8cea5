#include <cstring>

#include "base/error.h"

namespace base {

std::string ErrorText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be buf.
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace base
