// For tests on Windows: the access list of a pipe as the system keeps it,
// to compare with the SDDL the pipe was created with. Wine keeps a pipe's
// descriptor but does not enforce it, so tests read it back.
#pragma once

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on
#include <fmt/format.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/utf16.h"

namespace net::testing {

// Whether the list is protected, and each entry's type, rights (generic
// rights mapped to a pipe's specific ones, so that equal lists compare equal
// however the system stores them) and trustee SID.
struct Dacl {
  bool Protected = false;
  std::vector<std::tuple<int, ACCESS_MASK, std::string>> Entries;
  bool operator==(const Dacl&) const = default;
};

inline void PrintTo(const Dacl& d, std::ostream* os) {
  *os << (d.Protected ? "protected" : "inherits");
  for (const auto& [type, mask, sid] : d.Entries) {
    *os << fmt::format(" (type {} mask {:#x} {})", type, mask, sid);
  }
}

inline Dacl DaclOf(PSECURITY_DESCRIPTOR sd) {
  Dacl out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (::GetSecurityDescriptorControl(sd, &control, &revision))
    out.Protected = (control & SE_DACL_PROTECTED) != 0;
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted) || !present || !acl) return out;
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  for (DWORD i = 0; i < acl->AceCount; i++) {
    void* ace = nullptr;
    if (!::GetAce(acl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    ACCESS_MASK mask = allowed->Mask;
    ::MapGenericMask(&mask, &mapping);
    wchar_t* sid = nullptr;
    std::string sid_text;
    if (::ConvertSidToStringSidW(&allowed->SidStart, &sid)) {
      sid_text = base::Utf8FromWide(sid);
      ::LocalFree(sid);
    }
    out.Entries.emplace_back(allowed->Header.AceType, mask, sid_text);
  }
  return out;
}

// The list an SDDL text describes.
inline base::Result<Dacl> SddlDacl(const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(base::WideFromUtf8(sddl).c_str(),
                                                              SDDL_REVISION_1, &sd, nullptr)) {
    return base::Failf("bad SDDL {}", sddl);
  }
  Dacl d = DaclOf(sd);
  ::LocalFree(sd);
  return d;
}

// The list of the pipe `name`, read from a client handle opened with
// READ_CONTROL (which takes one of its instances while it is read).
inline base::Result<Dacl> PipeDacl(const std::string& name) {
  HANDLE h =
      ::CreateFileW(base::WideFromUtf8(name).c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL,
                    0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Failf("open {}: error {}", name, ::GetLastError());
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD err = ::GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                nullptr, nullptr, &sd);
  ::CloseHandle(h);
  if (err != ERROR_SUCCESS) return base::Failf("GetSecurityInfo {}: error {}", name, err);
  Dacl d = DaclOf(sd);
  ::LocalFree(sd);
  return d;
}

}  // namespace net::testing
