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

namespace {

base::Result<base::Fd> OpenNoFollow(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno("open " + path, errno));
  return base::Fd(fd);
}

}  // namespace

base::Status WriteReplacing(const std::string& path, std::string_view data, base::Perm perm) {
  return base::WriteFileAtomicNoFollow(path, path + ".tmp", data, perm);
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
  auto out = base::AtomicFile::Create(to, base::kPublicExec, {.TempPath = to + ".new"});
  if (!out) return base::Fail(out.error());
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno("read " + from, errno));
    }
    if (n == 0) break;
    if (auto st = out->Write(std::string_view(buf.data(), static_cast<size_t>(n))); !st) return st;
  }
  return out->Commit();
}

base::Status CheckFile(const std::string& path, std::string_view digest) {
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
  if (sum.HexDigest() != digest) return base::Failf("the installer changed since it was checked");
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
