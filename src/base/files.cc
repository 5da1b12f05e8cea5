/*
 * File helpers shared by all platforms: a test-only write-fault hook, whole-file atomic writes
 * through AtomicFile (Create, Write, then Commit), move and cleanup for AtomicFile and File, path
 * splitting and joining, a runtime folder from the environment, scoped temporary folders, and
 * syncing the folder of a replaced file. AtomicFile owns a temporary file until Commit, and
 * Discard removes that file when it was never committed. The fault hook is one process-wide value
 * guarded by a mutex.
 */
#include "base/files.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace base {
namespace {

std::mutex fault_mu;
WriteFaultHook fault_hook;  // guarded by fault_mu

}  // namespace

// The hook is copied under the lock and called without it, so a slow hook or one that sets a new
// hook cannot deadlock; 0 means no fault injected.
int WriteFaultForTesting(WriteStep step, const std::string& path) {
  WriteFaultHook hook;
  {
    std::lock_guard lock(fault_mu);
    hook = fault_hook;
  }
  return hook ? hook(step, path) : 0;
}

void SetWriteFaultHookForTesting(WriteFaultHook hook) {
  std::lock_guard lock(fault_mu);
  fault_hook = std::move(hook);
}

// A failed Write returns before Commit, and the AtomicFile destructor then discards the temporary
// file.
Status WriteFileAtomic(const std::string& path, std::string_view data, Perm perm) {
  auto file = AtomicFile::Create(path, perm);
  if (!file) return Fail(file.error());
  if (auto st = file->Write(data); !st) return st;
  return file->Commit();
}

Status WriteFileAtomicNoFollow(const std::string& path, const std::string& temp,
                               std::string_view data, Perm perm) {
  // Same steps as WriteFileAtomic, but with the temporary path the caller gives.
  auto file = AtomicFile::Create(path, perm, {.TempPath = temp});
  if (!file) return Fail(file.error());
  if (auto st = file->Write(data); !st) return st;
  return file->Commit();
}

RewrittenFile::RewrittenFile(std::string path, Perm perm)
    : path_(std::move(path)),
      spare_(JoinPath(DirName(path_), "." + BaseName(path_) + "-spare")),
      perm_(perm) {}

RewrittenFile::~RewrittenFile() { DropSpare(); }

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : target_(std::move(o.target_)),
      temp_(std::exchange(o.temp_, {})),
      handle_(std::exchange(o.handle_, -1)),
      committed_(o.committed_) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& o) noexcept {
  if (this != &o) {
    // Discard comes first, so this object's uncommitted temporary file is removed before it takes
    // over the other's.
    Discard();
    target_ = std::move(o.target_);
    temp_ = std::exchange(o.temp_, {});
    handle_ = std::exchange(o.handle_, -1);
    committed_ = o.committed_;
  }
  return *this;
}

AtomicFile::~AtomicFile() { Discard(); }

void AtomicFile::CloseForReading() { CloseHandle(); }

void AtomicFile::Discard() {
  CloseHandle();
  // The removal result is ignored because Discard runs from destructors and move assignment.
  if (!committed_ && !temp_.empty()) (void)RemoveFile(temp_);
  temp_.clear();
}

File::File(File&& o) noexcept : path_(std::move(o.path_)), handle_(std::exchange(o.handle_, -1)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    (void)Close();
    path_ = std::move(o.path_);
    handle_ = std::exchange(o.handle_, -1);
  }
  return *this;
}

File::~File() { (void)Close(); }

std::string RuntimeDir() {
  const char* dir = std::getenv("VELPADRO_RUNTIME_DIR");
  // An empty variable counts as unset.
  if (dir != nullptr && *dir != '\0') return dir;
  return "/run/velpadro";
}

namespace {

// Windows takes "\\" as well as "/" between the parts of a path.
#ifdef _WIN32
constexpr std::string_view kSeps = "/\\";
#else
constexpr std::string_view kSeps = "/";
#endif
bool IsSep(char c) { return kSeps.find(c) != std::string_view::npos; }

}  // namespace

std::string DirName(std::string_view path) {
  while (path.size() > 1 && IsSep(path.back())) path.remove_suffix(1);
  auto pos = path.find_last_of(kSeps);
  if (pos == std::string_view::npos) return ".";
  // "/a" gives "/", since the only separator is the root.
  if (pos == 0) return "/";
  std::string_view dir = path.substr(0, pos);
  while (dir.size() > 1 && IsSep(dir.back())) dir.remove_suffix(1);
  return std::string(dir);
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && IsSep(path.back())) path.remove_suffix(1);
  auto pos = path.find_last_of(kSeps);
  // With no separator the whole path is returned, "/" stays "/", and "a/b/" gives "b".
  if (pos == std::string_view::npos || path == "/") return std::string(path);
  return std::string(path.substr(pos + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  // out cannot be empty here, since `a` was checked to be non-empty.
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

ScopedTempDir::ScopedTempDir(std::string_view prefix) {
  auto made = MakeTempDir(prefix);
  if (!made) {
    fmt::print(stderr, "cannot make a temporary folder: {}\n", made.error().Message());
    // A constructor cannot return the error, so it aborts; Make is the form that returns it.
    std::abort();
  }
  path_ = std::move(*made);
}

Result<ScopedTempDir> ScopedTempDir::Make(std::string_view prefix) {
  auto made = MakeTempDir(prefix);
  if (!made) return Fail(made.error());
  return ScopedTempDir(Made{}, std::move(*made));
}

ScopedTempDir::~ScopedTempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::filesystem::remove_all(path_, ec);
}

Status SyncFolderOfReplaced(const std::string& target) {
  std::string dir = DirName(target);
  Status synced = Ok();
  // An injected errno takes the place of the real SyncDir call and yields the same kind of errno
  // error.
  if (int err = WriteFaultForTesting(WriteStep::kSyncFolder, target); err != 0) {
    synced = Fail(Error::FromErrno(fmt::format("cannot sync folder {}", dir), err));
  } else {
    synced = SyncDir(dir);
  }
  // Real and injected failures both get kReplacedNotSynced, so callers can tell with
  // Is(kReplacedNotSynced) that this step failed.
  if (!synced) return Fail(std::move(synced.error()).Tagged(kReplacedNotSynced));
  return Ok();
}

}  // namespace base
