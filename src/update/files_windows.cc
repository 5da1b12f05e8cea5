// The update folder's file operations on Windows. The folder is held open
// without delete sharing for as long as the Folder lives, so it cannot be
// renamed, moved or removed meanwhile, and a name inside it always means a
// file in this very folder. Who may change the folder is its access list's
// business (the settings folder's protected list, set by base for
// kPrivateDir). A link (reparse point) at a name is never followed, and a
// file is read only when it is a regular file.
#include <fmt/format.h>
#include <windows.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/utf16.h"
#include "update/files.h"

namespace update {

namespace {

HANDLE AsHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// The errno of a failed open, so that IsNotExist holds for a missing file.
int OpenErrno(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    default:
      return EIO;
  }
}

base::Error SysError(std::string_view op, const std::string& path, DWORD code) {
  return base::Error(fmt::format("{} {}: {}", op, path, base::ErrorText(OpenErrno(code))))
      .WithErrno(OpenErrno(code));
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (ok()) ::CloseHandle(h_);
  }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Opens the regular file at `path` for reading; a link or anything but a
// regular file is refused.
base::Result<std::unique_ptr<Handle>> OpenRegular(const std::string& path) {
  auto h = std::make_unique<Handle>(::CreateFileW(
      base::WideFromUtf8(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN,
      nullptr));
  if (!h->ok()) return base::Fail(SysError("open", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION fi{};
  if (::GetFileType(h->get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h->get(), &fi) ||
      (fi.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return base::Failf("{} is not a regular file", path);
  }
  return h;
}

base::Status ReadPieces(HANDLE h, const std::string& path,
                        const std::function<base::Status(std::string_view)>& piece) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      return base::Fail(SysError("read", path, GetLastError()));
    }
    if (n == 0) return base::Ok();
    if (auto st = piece(std::string_view(buf.data(), n)); !st) return st;
  }
}

// Writes `target` through `temp` (both paths) as base's atomic file does.
base::Status ReplacePath(const std::string& target, const std::string& temp, base::Perm perm,
                         const std::function<base::Status(const Folder::PieceWriter&)>& fill) {
  auto file = base::AtomicFile::Create(target, perm, {.TempPath = temp});
  if (!file) return base::Fail(file.error());
  if (auto st = fill([&](std::string_view piece) { return file->Write(piece); }); !st) return st;
  return file->Commit();
}

// Copies the regular file at `from` over `to` through `to` + ".new".
base::Status CopyPath(const std::string& from, const std::string& to) {
  auto in = OpenRegular(from);
  if (!in) return base::Fail(in.error());
  return ReplacePath(to, to + ".new", base::kPublicExec, [&](const Folder::PieceWriter& write) {
    return ReadPieces((*in)->get(), from, write);
  });
}

// Opens the folder at `path`: it must be a folder, not a link to one.
base::Result<intptr_t> OpenFolder(const std::string& path) {
  HANDLE h = ::CreateFileW(base::WideFromUtf8(path).c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(SysError("open", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!::GetFileInformationByHandle(h, &fi) ||
      (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    ::CloseHandle(h);
    return base::Failf("{} is not a folder", path);
  }
  return reinterpret_cast<intptr_t>(h);
}

}  // namespace

Folder& Folder::operator=(Folder&& o) noexcept {
  if (this != &o) {
    if (handle_ != kNoHandle) ::CloseHandle(AsHandle(handle_));
    path_ = std::move(o.path_);
    handle_ = std::exchange(o.handle_, kNoHandle);
  }
  return *this;
}

Folder::~Folder() {
  if (handle_ != kNoHandle) ::CloseHandle(AsHandle(handle_));
}

base::Status CopyFile(const std::string& from, const std::string& to) { return CopyPath(from, to); }

base::Result<Folder> Folder::Open(const std::string& path) {
  auto h = OpenFolder(path);
  if (!h) return base::Fail(h.error());
  return Folder(path, *h);
}

base::Result<Folder> Folder::Prepare(const std::string& path) {
  if (auto st = base::MakeDirs(path, base::kPrivateDir); !st) return base::Fail(st.error());
  // A folder that was there already gets the list too.
  if (auto st = base::SetPerm(path, base::kPrivateDir); !st) return base::Fail(st.error());
  return Open(path);
}

std::string Folder::PathOf(std::string_view name) const { return base::JoinPath(path_, name); }

// The folder cannot move while it is open, so its path names it.
std::string Folder::HandlePath(std::string_view name) const { return PathOf(name); }

base::Result<std::string> Folder::Read(std::string_view name) const {
  return base::ReadFile(PathOf(name), {.NoFollow = true, .RegularOnly = true});
}

base::Status Folder::AppendText(std::string_view name, std::string_view data,
                                base::Perm perm) const {
  (void)perm;  // the folder's inherited list
  const std::string path = PathOf(name);
  Handle h(::CreateFileW(base::WideFromUtf8(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.ok()) return base::Fail(SysError("open", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!::GetFileInformationByHandle(h.get(), &fi) ||
      (fi.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return base::Failf("{} is not a regular file", path);
  }
  while (!data.empty()) {
    DWORD written = 0;
    DWORD n = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(h.get(), data.data(), n, &written, nullptr)) {
      return base::Fail(SysError("write", path, GetLastError()));
    }
    data.remove_prefix(written);
  }
  return base::Ok();
}

base::Status Folder::Write(std::string_view name, std::string_view data, base::Perm perm) const {
  return Replace(name, std::string(name) + ".tmp", perm,
                 [&](const PieceWriter& write) { return write(data); });
}

base::Status Folder::Replace(std::string_view name, std::string_view temp, base::Perm perm,
                             const std::function<base::Status(const PieceWriter&)>& fill) const {
  return ReplacePath(PathOf(name), PathOf(temp), perm, fill);
}

base::Status Folder::Rename(std::string_view from, std::string_view to) const {
  return base::Rename(PathOf(from), PathOf(to));
}

void Folder::Remove(std::string_view name) const { (void)base::RemoveFile(PathOf(name)); }

bool Folder::Has(std::string_view name) const {
  return ::GetFileAttributesW(base::WideFromUtf8(PathOf(name)).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void Folder::RemoveByPrefix(const std::vector<std::string_view>& prefixes) const {
  auto names = base::ListDir(path_);
  if (!names) return;
  for (const auto& n : *names) {
    for (auto p : prefixes) {
      if (std::string_view(n).starts_with(p)) {
        Remove(n);
        break;
      }
    }
  }
}

base::Status Folder::CopyIn(const std::string& from, std::string_view name) const {
  return CopyPath(from, PathOf(name));
}

base::Status Folder::CopyOut(std::string_view name, const std::string& to) const {
  return CopyPath(PathOf(name), to);
}

base::Result<std::string> Folder::Digest(std::string_view name) const {
  const std::string path = PathOf(name);
  auto in = OpenRegular(path);
  if (!in) return base::Fail(in.error());
  base::Sha256 sum;
  if (auto st = ReadPieces((*in)->get(), path,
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
