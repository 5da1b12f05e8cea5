// The file system on Windows: paths turned to UTF-16 at each call, files
// opened with share modes that let another process read (and, for the
// log, append), the temporary file of an atomic write flushed and then moved
// over its target with MOVEFILE_WRITE_THROUGH. Error numbers are mapped to
// their errno equivalents so that callers test them as on POSIX.
//
// Each Perm stands for an access list (PermSddl): files and folders are
// created with it, and SetPerm sets it, protected, on what exists.
#include <fmt/format.h>
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <vector>

#include "base/acl_windows.h"
#include "base/files.h"
#include "base/utf16.h"
#include "base/winerror.h"

namespace base {
namespace {

int LastErrno() { return ErrnoFromWindows(GetLastError()); }

HANDLE HandleOf(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
intptr_t FromHandle(HANDLE h) { return reinterpret_cast<intptr_t>(h); }

class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE h) : h_(h) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (ok()) ::CloseHandle(h_);
  }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Writes all of `data`; the error is the system's.
Status WriteAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD n = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), n, &written, nullptr))
      return Fail(Error::FromErrno(LastErrno()));
    data.remove_prefix(written);
  }
  return Ok();
}

// Six random letters and digits for a fresh name.
std::string RandomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 6; i++) out += kChars[rd() % (sizeof kChars - 1)];
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) { return ReadFile(path, ReadOptions{}); }

Result<std::string> ReadFile(const std::string& path, const ReadOptions& opts, FileInfo* info) {
  // Backup semantics let a folder open, so that RegularOnly names it as such.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (opts.NoFollow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  OwnedHandle h(::CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, flags, nullptr));
  if (!h.ok()) return Fail(Error::FromErrno(fmt::format("open {}", path), LastErrno()));
  BY_HANDLE_FILE_INFORMATION fi{};
  bool disk = ::GetFileType(h.get()) == FILE_TYPE_DISK;
  if (disk && !::GetFileInformationByHandle(h.get(), &fi))
    return Fail(Error::FromErrno(fmt::format("stat {}", path), LastErrno()));
  if (opts.NoFollow && (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return Fail(Error::FromErrno(fmt::format("open {}", path), ELOOP));
  bool regular = disk && (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  if ((opts.RegularOnly || !disk) && !regular) return Failf("{} is not a regular file", path);
  uint64_t size = (static_cast<uint64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow;
  if (opts.MaxBytes != 0 && regular && size > opts.MaxBytes) return Failf("{} is too large", path);
  if (info != nullptr) {
    // Who owns the file and who may write it, from its access list; when
    // that cannot be read, nothing is claimed.
    *info = FileInfo{};
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (disk && ::GetSecurityInfo(h.get(), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                  nullptr, &dacl, nullptr, &sd) == ERROR_SUCCESS) {
      SECURITY_DESCRIPTOR_CONTROL control = 0;
      DWORD revision = 0;
      ::GetSecurityDescriptorControl(sd, &control, &revision);
      *info = FileInfoOf(owner, dacl, (control & SE_DACL_PRESENT) != 0, ProcessUser());
      ::LocalFree(sd);
    }
  }
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr))
      return Fail(Error::FromErrno(fmt::format("read {}", path), LastErrno()));
    if (n == 0) break;
    out.append(buf, n);
    if (opts.MaxBytes != 0 && out.size() > opts.MaxBytes) return Failf("{} is too large", path);
  }
  return out;
}

// A folder's entries cannot be flushed on their own on Windows; the rename
// is made with MOVEFILE_WRITE_THROUGH instead. This checks the folder is
// there, so that a vanished folder is still an error.
Status SyncDir(const std::string& dir) {
  DWORD attrs = ::GetFileAttributesW(WideFromUtf8(dir).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES)
    return Fail(Error::FromErrno(fmt::format("cannot open folder {}", dir), LastErrno()));
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return Fail(Error::FromErrno(fmt::format("cannot open folder {}", dir), ENOTDIR));
  return Ok();
}

Result<AtomicFile> AtomicFile::Create(const std::string& target, Perm perm, const Options& opts) {
  std::string dir = DirName(target.empty() ? opts.TempPath : target);
  const std::string& hook_path = target.empty() ? opts.TempPath : target;
  // The temporary file has its access list from its first moment; the
  // rename keeps it.
  auto sd = DescriptorFor(hook_path, perm, false);
  if (!sd)
    return Fail(Error::Wrap(fmt::format("cannot create a temporary file in {}", dir), sd.error()));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
  SECURITY_ATTRIBUTES* psa = *sd ? &sa : nullptr;
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_DELETE;
  HANDLE h = INVALID_HANDLE_VALUE;
  std::string temp;
  if (opts.TempPath.empty()) {
    if (int err = WriteFaultForTesting(WriteStep::kCreate, hook_path); err != 0)
      return Fail(Error::FromErrno(fmt::format("cannot create a temporary file in {}", dir), err));
    for (int attempt = 0; attempt < 100; attempt++) {
      temp = JoinPath(dir, "." + BaseName(target) + "-" + RandomSuffix());
      h = ::CreateFileW(WideFromUtf8(temp).c_str(), GENERIC_READ | GENERIC_WRITE, kShare, psa,
                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (h == INVALID_HANDLE_VALUE)
      return Fail(
          Error::FromErrno(fmt::format("cannot create a temporary file in {}", dir), LastErrno()));
  } else {
    temp = opts.TempPath;
    if (int err = WriteFaultForTesting(WriteStep::kCreate, hook_path); err != 0)
      return Fail(Error::FromErrno("open " + temp, err));
    // Whatever sits at the name (a left-over, a planted link) goes first;
    // the new file is then ours alone (CREATE_NEW follows no link).
    std::wstring wtemp = WideFromUtf8(temp);
    if (!::DeleteFileW(wtemp.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
      return Fail(Error::FromErrno("remove " + temp, LastErrno()));
    h = ::CreateFileW(wtemp.c_str(), GENERIC_READ | GENERIC_WRITE, kShare, psa, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(Error::FromErrno("open " + temp, LastErrno()));
  }
  return AtomicFile(target, std::move(temp), FromHandle(h));
}

void AtomicFile::CloseHandle() {
  if (handle_ != -1) ::CloseHandle(HandleOf(std::exchange(handle_, -1)));
}

Status AtomicFile::Write(std::string_view data) {
  if (handle_ == -1) return Fail(Error::FromErrno(fmt::format("cannot write {}", temp_), EBADF));
  if (int err = WriteFaultForTesting(WriteStep::kWrite, HookPath()); err != 0) {
    (void)WriteAll(HandleOf(handle_), data.substr(0, data.size() / 2));
    return Fail(Error::FromErrno(fmt::format("cannot write {}", temp_), err));
  }
  if (auto st = WriteAll(HandleOf(handle_), data); !st)
    return Fail(Error::Wrap(fmt::format("cannot write {}", temp_), st.error()));
  return Ok();
}

Status AtomicFile::Rewind() {
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(HandleOf(handle_), zero, nullptr, FILE_BEGIN) ||
      !::SetEndOfFile(HandleOf(handle_)))
    return Fail(Error::FromErrno("truncate " + temp_, LastErrno()));
  return Ok();
}

Status AtomicFile::CommitTo(const std::string& target) {
  target_ = target;
  if (handle_ == -1) return Fail(Error::FromErrno(fmt::format("cannot sync {}", temp_), EBADF));
  if (int err = WriteFaultForTesting(WriteStep::kSync, target_); err != 0)
    return Fail(Error::FromErrno(fmt::format("cannot sync {}", temp_), err));
  if (!::FlushFileBuffers(HandleOf(handle_)))
    return Fail(Error::FromErrno(fmt::format("cannot sync {}", temp_), LastErrno()));
  int close_err = WriteFaultForTesting(WriteStep::kClose, target_);
  if (!::CloseHandle(HandleOf(std::exchange(handle_, -1))) && close_err == 0)
    close_err = LastErrno();
  if (close_err != 0)
    return Fail(Error::FromErrno(fmt::format("cannot close {}", temp_), close_err));
  int rename_err = WriteFaultForTesting(WriteStep::kRename, target_);
  if (rename_err == 0 && !::MoveFileExW(WideFromUtf8(temp_).c_str(), WideFromUtf8(target_).c_str(),
                                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    rename_err = LastErrno();
  if (rename_err != 0)
    return Fail(Error::FromErrno(fmt::format("cannot replace {}", target_), rename_err));
  committed_ = true;
  // From here on the target holds the new bytes: a failure only means they
  // may not survive a power cut, and callers must not undo what they wrote.
  return SyncFolderOfReplaced(target_);
}

// Windows has no swap of two names: every write goes through a fresh
// temporary file.
void RewrittenFile::DropSpare() {}

Status RewrittenFile::Write(std::string_view data) { return WriteFileAtomic(path_, data, perm_); }

Result<File> File::OpenAppend(const std::string& path, Perm perm) {
  // The list applies when the file is made here; an existing one keeps its.
  auto sd = DescriptorFor(path, perm, false);
  if (!sd) return Fail(Error::Wrap(fmt::format("open {}", path), sd.error()));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the
  // current end, whoever else appends; the share modes let others append
  // and prune. Read access only for the write lock (see File::Write).
  HANDLE h =
      ::CreateFileW(WideFromUtf8(path).c_str(), FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, *sd ? &sa : nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    int err = LastErrno();
    // Windows refuses a folder as access denied; say what POSIX says.
    DWORD attrs = ::GetFileAttributesW(WideFromUtf8(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) err = EISDIR;
    return Fail(Error::FromErrno(fmt::format("open {}", path), err));
  }
  return File(path, FromHandle(h));
}

Result<File> File::CreateNew(const std::string& path, Perm perm) {
  auto sd = DescriptorFor(path, perm, false);
  if (!sd) return Fail(Error::Wrap(fmt::format("open {}", path), sd.error()));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
  HANDLE h = ::CreateFileW(WideFromUtf8(path).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, *sd ? &sa : nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return Fail(Error::FromErrno(fmt::format("open {}", path), LastErrno()));
  return File(path, FromHandle(h));
}

Status File::Write(std::string_view data) {
  // Writers of one file (this process's and others') take turns through a
  // lock on one byte far past any end, so that a buffer lands whole even
  // where appending is not one step (Wine finds the end, then writes).
  OVERLAPPED past_end{};
  past_end.OffsetHigh = 0x7fffffff;
  bool locked = ::LockFileEx(HandleOf(handle_), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &past_end);
  auto st = WriteAll(HandleOf(handle_), data);
  if (locked) ::UnlockFileEx(HandleOf(handle_), 0, 1, 0, &past_end);
  if (!st) return Fail(Error::Wrap(fmt::format("write {}", path_), st.error()));
  return Ok();
}

Status File::Close() {
  if (handle_ == -1) return Ok();
  if (!::CloseHandle(HandleOf(std::exchange(handle_, -1))))
    return Fail(Error::FromErrno(fmt::format("close {}", path_), LastErrno()));
  return Ok();
}

Status MakeDirs(const std::string& path, Perm perm) {
  if (path.empty()) return Fail(Error("cannot create a folder with an empty name"));
  std::wstring wpath = WideFromUtf8(path);
  DWORD attrs = ::GetFileAttributesW(wpath.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return Ok();
    return Fail(Error::FromErrno(fmt::format("mkdir {}", path), ENOTDIR));
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    auto st_parent = MakeDirs(parent, perm);
    if (!st_parent) return st_parent;
  }
  auto sd = DescriptorFor(path, perm, true);
  if (!sd) return Fail(Error::Wrap(fmt::format("mkdir {}", path), sd.error()));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
  if (!::CreateDirectoryW(wpath.c_str(), *sd ? &sa : nullptr)) {
    DWORD code = GetLastError();
    attrs = ::GetFileAttributesW(wpath.c_str());
    if (code == ERROR_ALREADY_EXISTS && attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0)
      return Ok();
    return Fail(Error::FromErrno(fmt::format("mkdir {}", path), ErrnoFromWindows(code)));
  }
  return Ok();  // made with its access list
}

Status SetPerm(const std::string& path, Perm perm) {
  DWORD attrs = ::GetFileAttributesW(WideFromUtf8(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES)
    return Fail(Error::FromErrno(fmt::format("chmod {}", path), LastErrno()));
  auto sd = DescriptorFor(path, perm, (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0);
  if (!sd) return Fail(Error::Wrap(fmt::format("chmod {}", path), sd.error()));
  if (auto st = ApplyDescriptor(path, *sd); !st)
    return Fail(Error::Wrap(fmt::format("chmod {}", path), st.error()));
  return Ok();
}

Status RemoveFile(const std::string& path) {
  if (!::DeleteFileW(WideFromUtf8(path).c_str()))
    return Fail(Error::FromErrno("remove " + path, LastErrno()));
  return Ok();
}

void RemoveQuietly(const std::string& path) {
  std::wstring w = WideFromUtf8(path);
  if (!::DeleteFileW(w.c_str())) ::RemoveDirectoryW(w.c_str());
}

Status Rename(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(WideFromUtf8(from).c_str(), WideFromUtf8(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING))
    return Fail(Error::FromErrno(fmt::format("rename {} {}", from, to), LastErrno()));
  return Ok();
}

Status EmptyFile(const std::string& path) {
  OwnedHandle h(::CreateFileW(WideFromUtf8(path).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.ok()) return Fail(Error::FromErrno("empty " + path, LastErrno()));
  BY_HANDLE_FILE_INFORMATION fi{};
  if (::GetFileType(h.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h.get(), &fi) ||
      (fi.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
    return Failf("{} is not a regular file", path);
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(h.get(), zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(h.get()))
    return Fail(Error::FromErrno("empty " + path, LastErrno()));
  return Ok();
}

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  WIN32_FIND_DATAW fd{};
  HANDLE h = ::FindFirstFileW(WideFromUtf8(JoinPath(dir, "*")).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return Fail(Error::FromErrno("open folder " + dir, LastErrno()));
  std::vector<std::string> names;
  do {
    std::string name = Utf8FromWide(fd.cFileName);
    if (name != "." && name != "..") names.push_back(std::move(name));
  } while (::FindNextFileW(h, &fd));
  DWORD code = GetLastError();
  ::FindClose(h);
  if (code != ERROR_NO_MORE_FILES)
    return Fail(Error::FromErrno("open folder " + dir, ErrnoFromWindows(code)));
  return names;
}

Result<FileStat> Stat(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(WideFromUtf8(path).c_str(), GetFileExInfoStandard, &data))
    return Fail(Error::FromErrno("stat " + path, LastErrno()));
  bool dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // What runs on Windows is told by the name: a program ends in ".exe".
  bool exe = path.size() > 4 && _stricmp(path.c_str() + path.size() - 4, ".exe") == 0;
  return FileStat{.Regular = !dir,
                  .Dir = dir,
                  .Size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
                  .Executable = !dir && exe};
}

std::string TempRoot() {
  // GetTempPathW follows TMP and TEMP, as Windows programs do.
  wchar_t buf[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  std::string dir =
      n == 0 || n > MAX_PATH ? "C:/Windows/Temp" : Utf8FromWide(std::wstring_view(buf, n));
  // Paths inside the program use "/", which Windows takes as well.
  for (char& c : dir) {
    if (c == '\\') c = '/';
  }
  while (dir.size() > 3 && dir.back() == '/') dir.pop_back();
  return dir;
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  std::string pattern = JoinPath(TempRoot(), std::string(prefix) + "XXXXXX");
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string path = JoinPath(TempRoot(), std::string(prefix) + RandomSuffix());
    auto sd = DescriptorFor(path, kPrivateDir, true);
    if (!sd) return Fail(Error::Wrap("mkdtemp " + pattern, sd.error()));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
    if (::CreateDirectoryW(WideFromUtf8(path).c_str(), &sa)) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  return Fail(Error::FromErrno("mkdtemp " + pattern, LastErrno()));
}

// GetFullPathNameW: a relative path joins the current folder (a drive's own
// current folder for "C:x"), and "." and ".." parts are resolved lexically.
Result<std::string> AbsPath(std::string_view path) {
  if (path.empty()) path = ".";
  const std::wstring wide = WideFromUtf8(path);
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
    if (n == 0) return Fail(WindowsError("GetFullPathName " + std::string(path), ::GetLastError()));
    if (n < out.size()) {
      out.resize(n);
      return Utf8FromWide(out);
    }
    out.resize(n);
  }
}

}  // namespace base
