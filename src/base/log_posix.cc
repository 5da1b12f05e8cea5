/*
 * Writes log lines to the standard output or error descriptor, wrapping a failure as "write: ...".
 */
#include <unistd.h>

#include "base/fd.h"
#include "base/log.h"

namespace base {

Result<size_t> StdStreamSink::Write(std::string_view data) {
  int fd = stream_ == StdStream::kOut ? STDOUT_FILENO : STDERR_FILENO;
  if (auto st = WriteAll(fd, data); !st) return Fail(Error::Wrap("write", st.error()));
  return data.size();
}

}  // namespace base
