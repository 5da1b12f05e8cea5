#include "base/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace base {
namespace {

// Writes all of `data`, retrying short writes and interruptions.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::mutex fault_mu;
WriteFaultHook fault_hook;  // guarded by fault_mu

// The errno a test injects at `step`, 0 when none.
int InjectedFault(WriteStep step, const std::string& path) {
  WriteFaultHook hook;
  {
    std::lock_guard lock(fault_mu);
    hook = fault_hook;
  }
  return hook ? hook(step, path) : 0;
}

}  // namespace

void SetWriteFaultHookForTesting(WriteFaultHook hook) {
  std::lock_guard lock(fault_mu);
  fault_hook = std::move(hook);
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(fmt::format("open {}", path), errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno(fmt::format("read {}", path), err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(fmt::format("cannot open folder {}", dir), errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(Error::FromErrno(fmt::format("cannot sync folder {}", dir), err));
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = DirName(path);
  std::string tmpl = JoinPath(dir, "." + BaseName(path) + "-XXXXXX");
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  if (int err = InjectedFault(WriteStep::kCreate, path); err != 0) {
    return Fail(Error::FromErrno(fmt::format("cannot create a temporary file in {}", dir), err));
  }
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0)
    return Fail(Error::FromErrno(fmt::format("cannot create a temporary file in {}", dir), errno));
  std::string tmp(name.data());
  auto fail = [&](std::string what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno(what, err));
  };
  if (::fchmod(fd, mode) != 0) return fail(fmt::format("cannot set the mode of {}", tmp), errno);
  if (int err = InjectedFault(WriteStep::kWrite, path); err != 0) {
    WriteAll(fd, data.substr(0, data.size() / 2));
    return fail(fmt::format("cannot write {}", tmp), err);
  }
  if (!WriteAll(fd, data)) return fail(fmt::format("cannot write {}", tmp), errno);
  if (int err = InjectedFault(WriteStep::kSync, path); err != 0)
    return fail(fmt::format("cannot sync {}", tmp), err);
  if (::fsync(fd) != 0) return fail(fmt::format("cannot sync {}", tmp), errno);
  int close_err = InjectedFault(WriteStep::kClose, path);
  if (::close(fd) != 0 && close_err == 0) close_err = errno;
  if (close_err != 0) {
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno(fmt::format("cannot close {}", tmp), close_err));
  }
  int rename_err = InjectedFault(WriteStep::kRename, path);
  if (rename_err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) rename_err = errno;
  if (rename_err != 0) {
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno(fmt::format("cannot replace {}", path), rename_err));
  }
  // From here on the target holds the new bytes: a failure only means they
  // may not survive a power cut, and callers must not undo what they wrote.
  Status synced = Ok();
  if (int err = InjectedFault(WriteStep::kSyncFolder, path); err != 0) {
    synced = Fail(Error::FromErrno(fmt::format("cannot sync folder {}", dir), err));
  } else {
    synced = SyncDir(dir);
  }
  if (!synced) return Fail(std::move(synced.error()).Tagged(kReplacedNotSynced));
  return Ok();
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail(Error("cannot create a folder with an empty name"));
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno(fmt::format("mkdir {}", path), ENOTDIR));
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    auto st_parent = MakeDirs(parent, mode);
    if (!st_parent) return st_parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno(fmt::format("mkdir {}", path), errno));
  }
  // mkdir applies the umask; set the bits asked for.
  if (::chmod(path.c_str(), mode) != 0)
    return Fail(Error::FromErrno(fmt::format("chmod {}", path), errno));
  return Ok();
}

std::string RuntimeDir() {
  const char* dir = std::getenv("VELPADRO_RUNTIME_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/run/velpadro";
}

std::string DirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  std::string_view dir = path.substr(0, pos);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir);
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos || path == "/") return std::string(path);
  return std::string(path.substr(pos + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

Result<std::string> AbsPath(std::string_view path) {
  std::string p(path);
  if (p.empty() || p[0] != '/') {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return Fail(Error::FromErrno("getwd", errno));
    p = JoinPath(buf, p);
  }
  // Clean "." and ".." parts and doubled slashes, lexically.
  std::vector<std::string_view> parts;
  std::string_view rest = p;
  while (!rest.empty()) {
    auto pos = rest.find('/');
    std::string_view part = rest.substr(0, pos);
    rest = pos == std::string_view::npos ? std::string_view() : rest.substr(pos + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? std::string("/") : out;
}

}  // namespace base
