// The settings file's owner and mode on POSIX.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "config/config.h"

namespace config {

std::string SystemHome() { return "/var/lib/velpadro"; }

base::Status SecureFile(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open and O_NOFOLLOW refuses a symbolic link; every
  // check and change below goes through this one descriptor, so they all act on the file that was
  // opened.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(base::Error::FromErrno(fmt::format("cannot protect {}", path), errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return base::Failf("cannot protect {}: not a regular file", path);
  // Only root may give a file away, so a run that is not root changes the mode alone; owner and
  // group are reset only when either differs from root.
  if (::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0) && ::fchown(fd.get(), 0, 0) != 0)
    return base::Fail(base::Error::FromErrno(fmt::format("cannot protect {}", path), errno));
  if (::fchmod(fd.get(), kFileMode.Bits) != 0)
    return base::Fail(base::Error::FromErrno(fmt::format("cannot protect {}", path), errno));
  return base::Ok();
}

}  // namespace config
