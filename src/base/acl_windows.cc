// Access lists of the files and folders the agent makes on Windows: each
// Perm stands for an SDDL text, turned into a security descriptor with
// ConvertStringSecurityDescriptorToSecurityDescriptorW and given at creation
// or set later, protected, with SetNamedSecurityInfoW.
#include "base/acl_windows.h"

#include <aclapi.h>
#include <fmt/format.h>
#include <sddl.h>

#include <mutex>
#include <vector>

#include "base/files.h"
#include "base/utf16.h"

namespace base {
namespace {

// A user SID equal to this one gets no entry of its own in PermSddl, since SY already has full
// access.
constexpr std::string_view kLocalSystemSid = "S-1-5-18";

// hook_mu guards the hook that SetAccessListHookForTesting sets and DescriptorFor calls.
std::mutex hook_mu;
AccessListHook& Hook() {
  static AccessListHook hook;
  return hook;
}

// Turns a Windows error code into an Error through its errno equivalent.
Error Failure(std::string_view what, DWORD code) {
  return Error::FromErrno(what, ErrnoFromWindows(code));
}

}  // namespace

// Builds the SDDL text for a Perm. kPublicExec gives an empty text, meaning nothing to apply. Any
// other perm starts with a protected DACL ("D:P") that gives SY and BA full access. Folders mark
// each entry OICI, so files and subfolders inherit it. kPublicFile adds full access for the owner
// and read access for BU. Otherwise the user gets full access. For a folder and user U:
// "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;U)".
std::string PermSddl(Perm perm, bool folder, std::string_view user_sid) {
  if (perm.Bits == kPublicExec.Bits) return "";
  const char* inherit = folder ? "OICI" : "";
  auto ace = [&](std::string_view rights, std::string_view who) {
    return fmt::format("(A;{};{};;;{})", inherit, rights, who);
  };
  std::string sddl = "D:P" + ace("FA", "SY") + ace("FA", "BA");
  if (perm.Bits == kPublicFile.Bits) return sddl + ace("FA", "OW") + ace("FR", "BU");
  if (!user_sid.empty() && user_sid != kLocalSystemSid) sddl += ace("FA", user_sid);
  return sddl;
}

Result<std::string> ProcessUserSid() {
  PSID user = ProcessUser();
  if (user == nullptr) return Fail(Error("cannot read this process's user"));
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user, &text))
    return Fail(Failure("cannot read this process's user", ::GetLastError()));
  std::string sid = Utf8FromWide(text);
  ::LocalFree(text);
  return sid;
}

void SetAccessListHookForTesting(AccessListHook hook) {
  std::lock_guard lock(hook_mu);
  Hook() = std::move(hook);
}

Result<SecurityDescriptor> DescriptorFor(const std::string& path, Perm perm, bool folder) {
  // The user does not change while the process runs.
  static const Result<std::string> user = ProcessUserSid();
  if (!user) return Fail(user.error());
  std::string sddl = PermSddl(perm, folder, *user);
  // An empty SDDL becomes an empty descriptor, which ApplyDescriptor skips.
  if (sddl.empty()) return SecurityDescriptor();
  {
    // The hook is called under the lock, with the text, before conversion, so a test sees the SDDL
    // even when the conversion fails.
    std::lock_guard lock(hook_mu);
    if (Hook()) Hook()(path, sddl);
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(WideFromUtf8(sddl).c_str(),
                                                              SDDL_REVISION_1, &sd, nullptr))
    return Fail(Failure("cannot build the access list " + sddl, ::GetLastError()));
  return SecurityDescriptor(sd);
}

Status ApplyDescriptor(const std::string& path, const SecurityDescriptor& sd) {
  if (!sd) return Ok();
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  // A descriptor without a DACL is reported as ERROR_OBJECT_NOT_FOUND.
  if (!::GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted) || !present || !dacl)
    return Fail(Failure("the access list has no DACL", ERROR_OBJECT_NOT_FOUND));
  std::wstring wpath = WideFromUtf8(path);
  // PROTECTED_DACL_SECURITY_INFORMATION stops entries inherited from the parent. The null owner,
  // group and SACL arguments leave those parts unchanged.
  DWORD rc = ::SetNamedSecurityInfoW(
      wpath.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return Fail(Failure("cannot set the access list", rc));
  return Ok();
}

namespace {

bool SidIs(PSID sid, WELL_KNOWN_SID_TYPE type) {
  return sid != nullptr && ::IsWellKnownSid(sid, type);
}

// The local system account, the Administrators group and `user`.
bool Trusted(PSID sid, PSID user) {
  return SidIs(sid, WinLocalSystemSid) || SidIs(sid, WinBuiltinAdministratorsSid) ||
         (user != nullptr && sid != nullptr && ::EqualSid(sid, user));
}

}  // namespace

// A non-null owner is a stranger unless it is the system, Administrators or `user`. A missing or
// null DACL counts as writable by others. Otherwise each allow entry that applies to the object
// itself and carries any write bit makes the file writable by others. That holds unless its SID is
// trusted or the owner-rights SID. Entries of other types, and entries GetAce cannot read, are
// skipped.
FileInfo FileInfoOf(PSID owner, PACL dacl, bool has_dacl, PSID user) {
  FileInfo info;
  info.OwnedByStranger = owner != nullptr && !Trusted(owner, user);
  if (!has_dacl || dacl == nullptr) {
    info.WritableByOthers = true;  // no list: everybody may do everything
    return info;
  }
  constexpr ACCESS_MASK kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER |
                                 DELETE | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) continue;
    auto* header = static_cast<ACE_HEADER*>(raw);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;  // not for the file itself
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    PSID who = &ace->SidStart;
    if ((ace->Mask & kWrite) == 0) continue;
    if (Trusted(who, user) || SidIs(who, WinCreatorOwnerRightsSid)) continue;
    info.WritableByOthers = true;
  }
  return info;
}

PSID ProcessUser() {
  // The SID is copied into a static buffer, so the returned pointer stays valid for the process's
  // life. The buffer stays empty, and null is returned, when the token cannot be opened or read.
  static const std::vector<char> sid = [] {
    std::vector<char> out;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // A zero size still gets a one-byte buffer, so data() is never null; the second call then
    // fails and `out` stays empty.
    std::vector<char> buf(size ? size : 1);
    if (::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
      PSID user = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
      out.resize(::GetLengthSid(user));
      ::CopySid(static_cast<DWORD>(out.size()), out.data(), user);
    }
    ::CloseHandle(token);
    return out;
  }();
  return sid.empty() ? nullptr : const_cast<char*>(sid.data());
}

// Test helper that turns an SDDL text and a user SID into a FileInfo. Both allocations are held in
// SecurityDescriptor wrappers, so LocalFree runs on every return path.
Result<FileInfo> FileInfoFromSddlForTesting(const std::string& sddl, const std::string& user_sid) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(WideFromUtf8(sddl).c_str(),
                                                              SDDL_REVISION_1, &sd, nullptr))
    return Fail(Failure("cannot build the access list " + sddl, ::GetLastError()));
  SecurityDescriptor owned(sd);
  PSID user = nullptr;
  if (!::ConvertStringSidToSidW(WideFromUtf8(user_sid).c_str(), &user))
    return Fail(Failure("bad SID " + user_sid, ::GetLastError()));
  SecurityDescriptor owned_user(user);
  PSID owner = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  return FileInfoOf(owner, dacl, present, user);
}

}  // namespace base
