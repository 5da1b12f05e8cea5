/*
 * Creates the folder and its parents when missing. It then checks with lstat that the path itself,
 * not a link's target, is a folder owned by the effective user, and resets any mode other than
 * exactly 0700 to 0700.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "update/manager.h"

namespace update {

base::Status PrepareDir(const std::string& dir) {
  if (auto st = base::MakeDirs(dir, 0700); !st) return st;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return base::Fail(base::Error::FromErrno("stat " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::Failf("{} is not a folder", dir);
  if (st.st_uid != ::geteuid()) return base::Failf("{} belongs to another user", dir);
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return base::Fail(base::Error::FromErrno("chmod " + dir, errno));
  }
  return base::Ok();
}

}  // namespace update
