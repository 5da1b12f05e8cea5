// The file system on POSIX: descriptors opened close-on-exec, short writes
// and interruptions retried, modes set with fchmod so the umask never
// widens or narrows what was asked for.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/scope.h"

namespace base {
namespace {

int FdOf(intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) { return ReadFile(path, ReadOptions{}); }

Result<std::string> ReadFile(const std::string& path, const ReadOptions& opts, FileInfo* info) {
  int flags = O_RDONLY | O_CLOEXEC;
  if (opts.NoFollow) flags |= O_NOFOLLOW;
  // Opening a FIFO for reading would wait for a writer.
  if (opts.RegularOnly) flags |= O_NONBLOCK | O_NOCTTY;
  Fd fd(::open(path.c_str(), flags));
  if (!fd.ok()) return Fail(Error::FromErrno(fmt::format("open {}", path), errno));
  if (opts.RegularOnly || info != nullptr || opts.MaxBytes != 0) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return Fail(Error::FromErrno(fmt::format("stat {}", path), errno));
    if (opts.RegularOnly && !S_ISREG(st.st_mode)) return Failf("{} is not a regular file", path);
    if (opts.MaxBytes != 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) > opts.MaxBytes)
      return Failf("{} is too large", path);
    if (info != nullptr) {
      info->WritableByOthers = (st.st_mode & 022) != 0;
      info->OwnedByStranger = st.st_uid != 0 && st.st_uid != ::geteuid();
    }
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(fmt::format("read {}", path), errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (opts.MaxBytes != 0 && out.size() > opts.MaxBytes) return Failf("{} is too large", path);
  }
  return out;
}

Status SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return Fail(Error::FromErrno(fmt::format("cannot open folder {}", dir), errno));
  if (::fsync(fd.get()) != 0)
    return Fail(Error::FromErrno(fmt::format("cannot sync folder {}", dir), errno));
  return Ok();
}

namespace {

// The file at `from`, moved to `to` and emptied, open for writing; -1 when
// there is none to take, or it is not a regular file of this user with one
// name (it then lies at `to`, where the caller removes it).
int TakeOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return -1;
  int fd = ::open(to.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
      st.st_uid == ::geteuid() && ::ftruncate(fd, 0) == 0) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

Result<AtomicFile> AtomicFile::Create(const std::string& target, Perm perm, const Options& opts) {
  std::string dir = DirName(target.empty() ? opts.TempPath : target);
  const std::string& hook_path = target.empty() ? opts.TempPath : target;
  int fd = -1;
  std::string temp;
  if (opts.TempPath.empty()) {
    if (int err = WriteFaultForTesting(WriteStep::kCreate, hook_path); err != 0)
      return Fail(Error::FromErrno(fmt::format("cannot create a temporary file in {}", dir), err));
    std::string tmpl = JoinPath(dir, "." + BaseName(target) + "-XXXXXX");
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
      return Fail(
          Error::FromErrno(fmt::format("cannot create a temporary file in {}", dir), errno));
    temp = name.data();
  } else {
    temp = opts.TempPath;
    if (int err = WriteFaultForTesting(WriteStep::kCreate, hook_path); err != 0)
      return Fail(Error::FromErrno("open " + temp, err));
    if (!opts.Reuse.empty()) fd = TakeOver(opts.Reuse, temp);
    if (fd < 0) {
      // Whatever sits at the name (a left-over, a planted link) goes first;
      // the new file is then ours alone.
      if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
        return Fail(Error::FromErrno("remove " + temp, errno));
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm.Bits);
      if (fd < 0) return Fail(Error::FromErrno("open " + temp, errno));
    }
  }
  AtomicFile file(target, std::move(temp), fd);
  if (::fchmod(fd, perm.Bits) != 0)
    return Fail(Error::FromErrno(fmt::format("cannot set the mode of {}", file.temp_), errno));
  return file;
}

void AtomicFile::CloseHandle() {
  if (handle_ != -1) ::close(FdOf(std::exchange(handle_, -1)));
}

Status AtomicFile::Write(std::string_view data) {
  if (handle_ == -1) return Fail(Error::FromErrno(fmt::format("cannot write {}", temp_), EBADF));
  if (int err = WriteFaultForTesting(WriteStep::kWrite, HookPath()); err != 0) {
    (void)WriteAll(FdOf(handle_), data.substr(0, data.size() / 2));
    return Fail(Error::FromErrno(fmt::format("cannot write {}", temp_), err));
  }
  if (auto st = WriteAll(FdOf(handle_), data); !st)
    return Fail(Error::Wrap(fmt::format("cannot write {}", temp_), st.error()));
  return Ok();
}

Status AtomicFile::Rewind() {
  if (::ftruncate(FdOf(handle_), 0) != 0 || ::lseek(FdOf(handle_), 0, SEEK_SET) != 0)
    return Fail(Error::FromErrno("truncate " + temp_, errno));
  return Ok();
}

Status AtomicFile::CommitTo(const std::string& target) {
  target_ = target;
  if (handle_ == -1) return Fail(Error::FromErrno(fmt::format("cannot sync {}", temp_), EBADF));
  if (int err = WriteFaultForTesting(WriteStep::kSync, target_); err != 0)
    return Fail(Error::FromErrno(fmt::format("cannot sync {}", temp_), err));
  if (::fsync(FdOf(handle_)) != 0)
    return Fail(Error::FromErrno(fmt::format("cannot sync {}", temp_), errno));
  int close_err = WriteFaultForTesting(WriteStep::kClose, target_);
  if (::close(FdOf(std::exchange(handle_, -1))) != 0 && close_err == 0) close_err = errno;
  if (close_err != 0)
    return Fail(Error::FromErrno(fmt::format("cannot close {}", temp_), close_err));
  int rename_err = WriteFaultForTesting(WriteStep::kRename, target_);
  if (rename_err == 0 && ::rename(temp_.c_str(), target_.c_str()) != 0) rename_err = errno;
  if (rename_err != 0)
    return Fail(Error::FromErrno(fmt::format("cannot replace {}", target_), rename_err));
  committed_ = true;
  // From here on the target holds the new bytes: a failure only means they
  // may not survive a power cut, and callers must not undo what they wrote.
  return SyncFolderOfReplaced(target_);
}

void RewrittenFile::DropSpare() {
  if (spare_handle_ != -1) ::close(FdOf(std::exchange(spare_handle_, -1)));
  if (file_handle_ != -1) ::close(FdOf(std::exchange(file_handle_, -1)));
}

Status RewrittenFile::Write(std::string_view data) {
  // Any failure below leaves the spare in an unknown state, or names
  // swapped but not on disk: neither file is written again.
  ScopeExit drop([this] { DropSpare(); });
  const std::string dir = DirName(path_);
  if (int err = WriteFaultForTesting(WriteStep::kCreate, path_); err != 0)
    return Fail(Error::FromErrno(fmt::format("cannot create a temporary file in {}", dir), err));
  if (spare_handle_ == -1) {
    // Whatever sits at the spare's name (a left-over, a planted link) goes
    // first; the new spare is then ours alone.
    if (::unlink(spare_.c_str()) != 0 && errno != ENOENT)
      return Fail(Error::FromErrno("remove " + spare_, errno));
    int fd =
        ::open(spare_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm_.Bits);
    if (fd < 0)
      return Fail(
          Error::FromErrno(fmt::format("cannot create a temporary file in {}", dir), errno));
    spare_handle_ = fd;
    if (::fchmod(fd, perm_.Bits) != 0)
      return Fail(Error::FromErrno(fmt::format("cannot set the mode of {}", spare_), errno));
  }
  // Written over from the start and then cut to size: the blocks the
  // spare already has are reused, not freed and taken again.
  const int fd = FdOf(spare_handle_);
  if (::lseek(fd, 0, SEEK_SET) != 0)
    return Fail(Error::FromErrno(fmt::format("cannot write {}", spare_), errno));
  if (int err = WriteFaultForTesting(WriteStep::kWrite, path_); err != 0) {
    (void)WriteAll(fd, data.substr(0, data.size() / 2));
    return Fail(Error::FromErrno(fmt::format("cannot write {}", spare_), err));
  }
  if (auto st = WriteAll(fd, data); !st)
    return Fail(Error::Wrap(fmt::format("cannot write {}", spare_), st.error()));
  if (::ftruncate(fd, static_cast<off_t>(data.size())) != 0)
    return Fail(Error::FromErrno(fmt::format("cannot write {}", spare_), errno));
  if (int err = WriteFaultForTesting(WriteStep::kSync, path_); err != 0)
    return Fail(Error::FromErrno(fmt::format("cannot sync {}", spare_), err));
  if (::fdatasync(fd) != 0)
    return Fail(Error::FromErrno(fmt::format("cannot sync {}", spare_), errno));
  // The spare stays open for the next write; the step is still offered to
  // the hook, as a write through a temporary file closes it here.
  if (int err = WriteFaultForTesting(WriteStep::kClose, path_); err != 0)
    return Fail(Error::FromErrno(fmt::format("cannot close {}", spare_), err));
  int rename_err = WriteFaultForTesting(WriteStep::kRename, path_);
  bool swapped = false;
  if (rename_err == 0 && swaps_) {
    if (::renameat2(AT_FDCWD, spare_.c_str(), AT_FDCWD, path_.c_str(), RENAME_EXCHANGE) == 0) {
      swapped = true;
    } else if (errno == EINVAL || errno == ENOSYS) {
      swaps_ = false;  // not on this file system: a plain replace below
    } else if (errno != ENOENT) {
      rename_err = errno;  // ENOENT: no file yet, the spare becomes it
    }
  }
  if (rename_err == 0 && !swapped && ::rename(spare_.c_str(), path_.c_str()) != 0)
    rename_err = errno;
  if (rename_err != 0)
    return Fail(Error::FromErrno(fmt::format("cannot replace {}", path_), rename_err));
  // The file just written is the file now; the one it replaced, when the
  // names were swapped, is the next spare (opened once, then kept).
  int old_file = static_cast<int>(std::exchange(file_handle_, std::exchange(spare_handle_, -1)));
  if (swapped && old_file == -1) {
    old_file = ::open(spare_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (old_file != -1 && ::fchmod(old_file, perm_.Bits) != 0) {
      ::close(old_file);
      old_file = -1;
    }
  }
  if (swapped) {
    spare_handle_ = old_file;
  } else if (old_file != -1) {
    ::close(old_file);
  }
  if (auto st = SyncFolderOfReplaced(path_); !st) return st;
  drop.Dismiss();
  return Ok();
}

Result<File> File::OpenAppend(const std::string& path, Perm perm) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, perm.Bits);
  if (fd < 0) return Fail(Error::FromErrno(fmt::format("open {}", path), errno));
  return File(path, fd);
}

Result<File> File::CreateNew(const std::string& path, Perm perm) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, perm.Bits);
  if (fd < 0) return Fail(Error::FromErrno(fmt::format("open {}", path), errno));
  return File(path, fd);
}

Status File::Write(std::string_view data) {
  if (auto st = WriteAll(FdOf(handle_), data); !st)
    return Fail(Error::Wrap(fmt::format("write {}", path_), st.error()));
  return Ok();
}

Status File::Close() {
  if (handle_ == -1) return Ok();
  if (::close(FdOf(std::exchange(handle_, -1))) != 0)
    return Fail(Error::FromErrno(fmt::format("close {}", path_), errno));
  return Ok();
}

Status MakeDirs(const std::string& path, Perm perm) {
  if (path.empty()) return Fail(Error("cannot create a folder with an empty name"));
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno(fmt::format("mkdir {}", path), ENOTDIR));
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    auto st_parent = MakeDirs(parent, perm);
    if (!st_parent) return st_parent;
  }
  if (::mkdir(path.c_str(), perm.Bits) != 0) {
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno(fmt::format("mkdir {}", path), errno));
  }
  // mkdir applies the umask; set the bits asked for.
  return SetPerm(path, perm);
}

Status SetPerm(const std::string& path, Perm perm) {
  if (::chmod(path.c_str(), perm.Bits) != 0)
    return Fail(Error::FromErrno(fmt::format("chmod {}", path), errno));
  return Ok();
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(Error::FromErrno("remove " + path, errno));
  return Ok();
}

void RemoveQuietly(const std::string& path) {
  if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return Fail(Error::FromErrno(fmt::format("rename {} {}", from, to), errno));
  return Ok();
}

Status EmptyFile(const std::string& path) {
  // Non-blocking: a FIFO at the name does not wait for a reader.
  Fd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.ok()) return Fail(Error::FromErrno("empty " + path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("empty " + path, errno));
  if (!S_ISREG(st.st_mode)) return Failf("{} is not a regular file", path);
  if (::ftruncate(fd.get(), 0) != 0) return Fail(Error::FromErrno("empty " + path, errno));
  return Ok();
}

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Error::FromErrno("open folder " + dir, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

Result<FileStat> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno("stat " + path, errno));
  return FileStat{.Regular = S_ISREG(st.st_mode) != 0,
                  .Dir = S_ISDIR(st.st_mode) != 0,
                  .Size = static_cast<uint64_t>(st.st_size),
                  .Executable = S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0};
}

std::string TempRoot() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  std::string pattern = JoinPath(TempRoot(), std::string(prefix) + "XXXXXX");
  // mkdtemp makes the folder with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr)
    return Fail(Error::FromErrno("mkdtemp " + pattern, errno));
  return pattern;
}

Result<std::string> AbsPath(std::string_view path) {
  std::string p(path);
  if (p.empty() || p[0] != '/') {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return Fail(Error::FromErrno("getwd", ec.value()));
    p = JoinPath(cwd.string(), p);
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
