// The update folder's file operations on POSIX: nothing here follows a
// symbolic link at a name inside the update folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/scope.h"
#include "update/files.h"

namespace update {

base::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno("write " + path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Result<base::Fd> CreateFresh(const std::string& path, mode_t mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Error::FromErrno("remove " + path, errno));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::Error::FromErrno("open " + path, errno));
  base::Fd owned(fd);
  if (::fchmod(fd, mode) != 0) return base::Fail(base::Error::FromErrno("chmod " + path, errno));
  return owned;
}

namespace {

base::Result<base::Fd> OpenNoFollow(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno("open " + path, errno));
  return base::Fd(fd);
}

}  // namespace

base::Status WriteReplacing(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  auto fd = CreateFresh(tmp, mode);
  if (!fd) return base::Fail(fd.error());
  base::ScopeExit drop([&] { ::unlink(tmp.c_str()); });
  if (auto st = WriteAll(fd->get(), data, tmp); !st) return st;
  if (::fsync(fd->get()) != 0) return base::Fail(base::Error::FromErrno("sync " + tmp, errno));
  if (::close(fd->Release()) != 0) return base::Fail(base::Error::FromErrno("close " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::Fail(base::Error::FromErrno("rename " + tmp + " " + path, errno));
  }
  drop.Dismiss();
  (void)base::SyncDir(base::DirName(path));
  return base::Ok();
}

base::Result<std::string> ReadNoFollow(const std::string& path) {
  auto fd = OpenNoFollow(path);
  if (!fd) return base::Fail(fd.error());
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno("read " + path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

base::Status CopyFile(const std::string& from, const std::string& to) {
  auto in = OpenNoFollow(from);
  if (!in) return base::Fail(in.error());
  const std::string tmp = to + ".new";
  auto out = CreateFresh(tmp, 0755);
  if (!out) return base::Fail(out.error());
  base::ScopeExit drop([&] { ::unlink(tmp.c_str()); });
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno("read " + from, errno));
    }
    if (n == 0) break;
    if (auto st = WriteAll(out->get(), std::string_view(buf.data(), static_cast<size_t>(n)), tmp);
        !st)
      return st;
  }
  if (::fsync(out->get()) != 0) return base::Fail(base::Error::FromErrno("sync " + tmp, errno));
  if (::close(out.value().Release()) != 0)
    return base::Fail(base::Error::FromErrno("close " + tmp, errno));
  if (::chmod(tmp.c_str(), 0755) != 0)
    return base::Fail(base::Error::FromErrno("chmod " + tmp, errno));
  if (::rename(tmp.c_str(), to.c_str()) != 0) {
    return base::Fail(base::Error::FromErrno("rename " + tmp + " " + to, errno));
  }
  drop.Dismiss();
  return base::Ok();
}

base::Result<std::string> FileDigest(const std::string& path) {
  auto fd = OpenNoFollow(path);
  if (!fd) return base::Fail(fd.error());
  base::Sha256 sum;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno("read " + path, errno));
    }
    if (n == 0) break;
    sum.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return sum.HexDigest();
}

base::Status CheckFile(const std::string& path, std::string_view digest) {
  auto got = FileDigest(path);
  if (!got) return base::Fail(got.error());
  if (*got != digest) return base::Failf("the installer changed since it was checked");
  return base::Ok();
}

void RemoveByPrefix(const std::string& dir, const std::vector<std::string_view>& prefixes) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  base::ScopeExit close_dir([d] { ::closedir(d); });
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    for (auto p : prefixes) {
      if (name.starts_with(p)) {
        names.emplace_back(name);
        break;
      }
    }
  }
  for (const auto& n : names) ::unlink(base::JoinPath(dir, n).c_str());
}

}  // namespace update
