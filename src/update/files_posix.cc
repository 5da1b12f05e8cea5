// The update folder's file operations on POSIX: every name in the folder is
// taken relative to the folder's open handle, a link at such a name is never
// followed, and a file is opened without blocking and read only when it is a
// regular file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/scope.h"
#include "update/files.h"

namespace update {

namespace {

// Writes all of `data` to `fd`; errors name `path`.
base::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  // Loops over short writes, dropping what each write consumed, and retries a write interrupted by
  // a signal.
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

// The message is the operation, a space and the path, such as "stat /x/updates/plan.json".
base::Error Errno(std::string_view op, const std::string& path, int err) {
  return base::Error::FromErrno(std::string(op) + " " + path, err);
}

// Opens `name` under the folder `dir` (AT_FDCWD: a path) for reading. With
// O_NONBLOCK the open of a FIFO returns at once; anything but a regular file
// is refused before a read could block on it.
base::Result<base::Fd> OpenRegular(int dir, const std::string& name, const std::string& shown) {
  // O_NOFOLLOW makes the open fail when name is a link, so a planted link is never read through.
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return base::Fail(Errno("open", shown, errno));
  base::Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(Errno("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) return base::Failf("{} is not a regular file", shown);
  int flags = ::fcntl(fd, F_GETFL);
  // The non-blocking flag is cleared once the file is known to be regular, so later reads behave
  // as ordinary blocking reads.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return base::Fail(Errno("fcntl", shown, errno));
  }
  return owned;
}

base::Result<base::Fd> CreateAt(int dir, const std::string& name, const std::string& shown,
                                mode_t mode) {
  // Removing whatever sits at the name first lets the exclusive create below succeed over a stale
  // temporary; a missing name is fine. If something reappears at the name in between, O_EXCL with
  // O_NOFOLLOW makes the open fail instead of writing through it.
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    return base::Fail(Errno("remove", shown, errno));
  }
  int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(Errno("open", shown, errno));
  base::Fd owned(fd);
  // The mode given to openat is reduced by the umask, so fchmod sets the exact bits, for example
  // 0755 under a umask of 077.
  if (::fchmod(fd, mode) != 0) return base::Fail(Errno("chmod", shown, errno));
  return owned;
}

// Reads `fd` to its end, handing each piece to `piece`.
template <typename F>
base::Status ReadPieces(int fd, const std::string& shown, F piece) {
  // Reads in 64 KiB pieces (1 << 16 bytes). The first error from the callback ends the loop and is
  // returned unchanged.
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(Errno("read", shown, errno));
    }
    if (n == 0) return base::Ok();
    if (auto st = piece(std::string_view(buf.data(), static_cast<size_t>(n))); !st) return st;
  }
}

// Writes `name` under the folder `dir` (AT_FDCWD: `name` and `temp` are
// paths) through `temp`, as base's atomic write does, every step open to
// its fault hook keyed by `shown`, the target's path.
base::Status ReplaceAt(int dir, const std::string& name, const std::string& temp,
                       const std::string& shown, mode_t mode,
                       const std::function<base::Status(const Folder::PieceWriter&)>& fill) {
  // With a folder handle the temporary's name is relative, so its shown path is built beside the
  // target. For example, shown "/x/updates/plan.json" and temp "plan.json.tmp" give
  // "/x/updates/plan.json.tmp".
  const std::string temp_shown =
      dir == AT_FDCWD ? temp : base::JoinPath(base::DirName(shown), temp);
  using base::WriteStep;
  // Before each step the fault hook may return a non-zero errno value, which is reported as that
  // step's failure.
  if (int err = base::WriteFaultForTesting(WriteStep::kCreate, shown); err != 0)
    return base::Fail(Errno("open", temp_shown, err));
  auto fd = CreateAt(dir, temp, temp_shown, mode);
  if (!fd) return base::Fail(fd.error());
  // Until the rename succeeds, every early return removes the temporary, so a failed write leaves
  // no partial file behind.
  base::ScopeExit drop([&] { ::unlinkat(dir, temp.c_str(), 0); });
  auto write = [&](std::string_view piece) -> base::Status {
    if (int err = base::WriteFaultForTesting(WriteStep::kWrite, shown); err != 0)
      return base::Fail(Errno("write", temp_shown, err));
    return WriteAll(fd->get(), piece, temp_shown);
  };
  if (auto st = fill(write); !st) return st;
  int err = base::WriteFaultForTesting(WriteStep::kSync, shown);
  if (err == 0 && ::fsync(fd->get()) != 0) err = errno;
  if (err != 0) return base::Fail(Errno("sync", temp_shown, err));
  err = base::WriteFaultForTesting(WriteStep::kClose, shown);
  // Release takes the descriptor out of its owner, so it is closed exactly once here and close's
  // own error can be reported. The close happens even when the hook injected a failure, and the
  // injected error wins.
  if (::close(fd->Release()) != 0 && err == 0) err = errno;
  if (err != 0) return base::Fail(Errno("close", temp_shown, err));
  err = base::WriteFaultForTesting(WriteStep::kRename, shown);
  // renameat puts the complete temporary in place in one step, replacing a link at name rather
  // than following it. Readers therefore see either the old or the new content.
  if (err == 0 && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) err = errno;
  if (err != 0) return base::Fail(Errno("rename " + temp_shown, shown, err));
  // After the rename the temporary's name no longer exists, so the clean-up must not run.
  drop.Dismiss();
  // From here on the target holds the new bytes: a failure only means they
  // may not survive a power cut.
  const std::string folder = base::DirName(shown);
  err = base::WriteFaultForTesting(WriteStep::kSyncFolder, shown);
  if (err == 0) {
    // A path-based write syncs its folder by path. A handle-based write fsyncs the folder handle
    // itself, so that the rename's directory entry is durable.
    if (dir == AT_FDCWD) {
      if (auto st = base::SyncDir(folder); !st)
        return base::Fail(std::move(st.error()).Tagged(base::kReplacedNotSynced));
    } else if (::fsync(dir) != 0) {
      err = errno;
    }
  }
  if (err != 0)
    return base::Fail(Errno("cannot sync folder", folder, err).Tagged(base::kReplacedNotSynced));
  return base::Ok();
}

// Copies the regular file `from_name` under `from_dir` to `to_name` under
// `to_dir` through `to_name` + ".new", mode 0755.
base::Status CopyAt(int from_dir, const std::string& from_name, const std::string& from_shown,
                    int to_dir, const std::string& to_name, const std::string& to_shown) {
  // The source is opened and checked before the temporary is created, so a missing or irregular
  // source fails without touching the target.
  auto in = OpenRegular(from_dir, from_name, from_shown);
  if (!in) return base::Fail(in.error());
  return ReplaceAt(
      to_dir, to_name, to_name + ".new", to_shown, 0755,
      [&](const Folder::PieceWriter& write) { return ReadPieces(in->get(), from_shown, write); });
}

// Opens the folder at `path` and checks its kind and owner; `prepare` sets
// mode 0700 where Open refuses a folder others can write.
base::Result<base::Fd> OpenFolder(const std::string& path, bool prepare) {
  // With O_NOFOLLOW and O_DIRECTORY, a link gives ELOOP and a non-folder gives ENOTDIR; both are
  // reported as not a folder.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return base::Failf("{} is not a folder", path);
    return base::Fail(Errno("open", path, errno));
  }
  base::Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(Errno("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return base::Failf("{} is not a folder", path);
  if (st.st_uid != ::geteuid()) return base::Failf("{} belongs to another user", path);
  if (prepare) {
    // The mask 07777 includes the setuid, setgid and sticky bits, so any mode but exactly 0700,
    // such as 0755 or 01700, is reset.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
      return base::Fail(Errno("chmod", path, errno));
    }
  } else if ((st.st_mode & 022) != 0) {
    // Open refuses any group or other write bit: 0750 is accepted, while 0770 and 0702 are
    // refused.
    return base::Failf("{} can be changed by other users", path);
  }
  return owned;
}

}  // namespace

Folder& Folder::operator=(Folder&& o) noexcept {
  if (this != &o) {
    // The current handle is closed before the other's is taken. The moved-from Folder keeps
    // kNoHandle, so its destructor closes nothing.
    if (handle_ != kNoHandle) ::close(Fd());
    path_ = std::move(o.path_);
    handle_ = std::exchange(o.handle_, kNoHandle);
  }
  return *this;
}

Folder::~Folder() {
  if (handle_ != kNoHandle) ::close(Fd());
}

base::Status CopyFile(const std::string& from, const std::string& to) {
  return CopyAt(AT_FDCWD, from, from, AT_FDCWD, to, to);
}

base::Result<Folder> Folder::Open(const std::string& path) {
  auto fd = OpenFolder(path, false);
  if (!fd) return base::Fail(fd.error());
  // Release hands the descriptor to the Folder, whose destructor closes it.
  return Folder(path, fd->Release());
}

base::Result<Folder> Folder::Prepare(const std::string& path) {
  if (auto st = base::MakeDirs(path, 0700); !st) return base::Fail(st.error());
  auto fd = OpenFolder(path, true);
  if (!fd) return base::Fail(fd.error());
  return Folder(path, fd->Release());
}

std::string Folder::PathOf(std::string_view name) const { return base::JoinPath(path_, name); }

std::string Folder::HandlePath(std::string_view name) const {
  // Goes through the /proc file system, which names this process's open descriptors. For example,
  // pid 4242, descriptor 7 and "plan.json" give "/proc/4242/fd/7/plan.json". The path works only
  // while this Folder keeps its handle open.
  return base::JoinPath(fmt::format("/proc/{}/fd/{}", ::getpid(), Fd()), name);
}

// The whole file ends up in one string. Digest reads the same way but keeps only the hash state.
base::Result<std::string> Folder::Read(std::string_view name) const {
  const std::string shown = PathOf(name);
  auto fd = OpenRegular(Fd(), std::string(name), shown);
  if (!fd) return base::Fail(fd.error());
  std::string out;
  if (auto st = ReadPieces(fd->get(), shown,
                           [&](std::string_view p) -> base::Status {
                             out.append(p);
                             return base::Ok();
                           });
      !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Status Folder::AppendText(std::string_view name, std::string_view data,
                                base::Perm perm) const {
  // O_APPEND puts each write at the current end, and perm applies only when the file is created,
  // less the umask. O_NONBLOCK keeps the open of a FIFO from waiting.
  int fd = ::openat(Fd(), std::string(name).c_str(),
                    O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, perm.Bits);
  if (fd < 0) return base::Fail(Errno("open", PathOf(name), errno));
  base::Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(Errno("stat", PathOf(name), errno));
  if (!S_ISREG(st.st_mode)) return base::Failf("{} is not a regular file", PathOf(name));
  return WriteAll(fd, data, PathOf(name));
}

base::Status Folder::Write(std::string_view name, std::string_view data, base::Perm perm) const {
  return Replace(name, std::string(name) + ".tmp", perm,
                 [&](const PieceWriter& write) { return write(data); });
}

base::Status Folder::Replace(std::string_view name, std::string_view temp, base::Perm perm,
                             const std::function<base::Status(const PieceWriter&)>& fill) const {
  return ReplaceAt(Fd(), std::string(name), std::string(temp), PathOf(name), perm.Bits, fill);
}

base::Status Folder::Rename(std::string_view from, std::string_view to) const {
  // Both names are taken relative to the same folder handle, and an existing entry at to is
  // replaced.
  if (::renameat(Fd(), std::string(from).c_str(), Fd(), std::string(to).c_str()) != 0) {
    return base::Fail(Errno("rename " + PathOf(from), PathOf(to), errno));
  }
  return base::Ok();
}

// Flags of 0 remove only entries that are not folders. Any error, a missing name included, is
// dropped.
void Folder::Remove(std::string_view name) const {
  (void)::unlinkat(Fd(), std::string(name).c_str(), 0);
}

bool Folder::Has(std::string_view name) const {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes a link count as present even when its target is missing.
  return ::fstatat(Fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void Folder::RemoveByPrefix(const std::vector<std::string_view>& prefixes) const {
  // The listing gets a handle of its own: closedir closes it.
  int fd = ::openat(Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  // If fdopendir fails, the descriptor is still ours and is closed by hand; on success closedir
  // closes it.
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  base::ScopeExit close_dir([d] { ::closedir(d); });
  // Names are gathered first and removed after the listing, so removals never disturb the readdir
  // walk. An empty prefix matches every entry, "." and ".." included; their removal fails and is
  // ignored.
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
  for (const auto& n : names) Remove(n);
}

base::Status Folder::CopyIn(const std::string& from, std::string_view name) const {
  return CopyAt(AT_FDCWD, from, from, Fd(), std::string(name), PathOf(name));
}

base::Status Folder::CopyOut(std::string_view name, const std::string& to) const {
  return CopyAt(Fd(), std::string(name), PathOf(name), AT_FDCWD, to, to);
}

// Hashes the file piece by piece, so a large installer is never held in memory.
base::Result<std::string> Folder::Digest(std::string_view name) const {
  const std::string shown = PathOf(name);
  auto fd = OpenRegular(Fd(), std::string(name), shown);
  if (!fd) return base::Fail(fd.error());
  base::Sha256 sum;
  if (auto st = ReadPieces(fd->get(), shown,
                           [&](std::string_view p) -> base::Status {
                             sum.Update(p);
                             return base::Ok();
                           });
      !st) {
    return base::Fail(st.error());
  }
  return sum.HexDigest();
}

}  // namespace update
