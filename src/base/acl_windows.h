// The security descriptors behind files.h's Perm on Windows, for
// files_windows.cc (the portable declarations are in files.h).
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "base/files.h"

namespace base {

struct LocalFreeDeleter {
  void operator()(void* p) const {
    if (p) ::LocalFree(p);
  }
};
// Empty: nothing to apply (the parent's list stays).
using SecurityDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

// The descriptor for `path` with `perm` (see PermSddl); the hook of
// SetAccessListHookForTesting sees its SDDL text.
Result<SecurityDescriptor> DescriptorFor(const std::string& path, Perm perm, bool folder);

// Sets the descriptor's DACL on `path`, protected; owner, group and audit
// list are left as they are. Nothing for an empty descriptor.
Status ApplyDescriptor(const std::string& path, const SecurityDescriptor& sd);

// Who may write a file with this owner and DACL, and whether its owner is a
// stranger, for the user `user` (see FileInfoFromSddlForTesting).
FileInfo FileInfoOf(PSID owner, PACL dacl, bool has_dacl, PSID user);

// This process's user's SID (a copy kept for the process's life), or null.
PSID ProcessUser();

}  // namespace base
