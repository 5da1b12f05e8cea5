// Access lists of the files and folders the agent makes on Windows: each
// Perm stands for an SDDL text, turned into a security descriptor with
// ConvertStringSecurityDescriptorToSecurityDescriptorW and given at creation
// or set later, protected, with SetNamedSecurityInfoW.
#include "base/acl_windows.h"

#include <aclapi.h>
#include <fmt/format.h>
#include <sddl.h>

#include <mutex>

#include "base/files.h"
#include "base/utf16.h"

namespace base {
namespace {

constexpr std::string_view kLocalSystemSid = "S-1-5-18";

std::mutex hook_mu;
AccessListHook& Hook() {
  static AccessListHook hook;
  return hook;
}

Error Failure(std::string_view what, DWORD code) {
  return Error::FromErrno(what, ErrnoFromWindows(code));
}

}  // namespace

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
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
    return Fail(Failure("cannot read this process's user", ::GetLastError()));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<char> buf(size ? size : 1);
  bool ok = ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  DWORD code = ::GetLastError();
  ::CloseHandle(token);
  if (!ok) return Fail(Failure("cannot read this process's user", code));
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text))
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
  if (sddl.empty()) return SecurityDescriptor();
  {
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
  if (!::GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted) || !present || !dacl)
    return Fail(Failure("the access list has no DACL", ERROR_OBJECT_NOT_FOUND));
  std::wstring wpath = WideFromUtf8(path);
  DWORD rc = ::SetNamedSecurityInfoW(
      wpath.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return Fail(Failure("cannot set the access list", rc));
  return Ok();
}

}  // namespace base
