/*
 * Error's out-of-line parts: wrapping with a "prefix: cause" message, building errors from errno
 * values, and searches that walk the cause chain from this error outward and return the first
 * match.
 */
#include "base/error.h"

#include <cerrno>

namespace base {

// IsNotExist compares with kEnoentValue = 2 from the header; this assert stops the build on a
// platform whose ENOENT differs.
static_assert(ENOENT == 2);

Error Error::Wrap(std::string_view prefix, Error cause) {
  std::string msg(prefix);
  msg += ": ";
  msg += cause.Message();
  // The message already holds the cause's text ("open a: <cause text>"), and the cause is kept so
  // its code, tag and errno stay findable.
  return Error(std::move(msg), std::move(cause));
}

Error Error::FromErrno(int err) { return Error(ErrorText(err)).WithErrno(err); }

Error Error::FromErrno(std::string_view prefix, int err) { return Wrap(prefix, FromErrno(err)); }

const Error* Error::FindCode(std::string_view code) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // An empty `code` matches the first error that carries no code.
    if (e->code_ == code) return e;
  }
  return nullptr;
}

std::string_view Error::FirstCode() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (!e->code_.empty()) return e->code_;
  }
  return {};
}

bool Error::Is(const ErrorTag& tag) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Tags compare by address, so two ErrorTags with the same Name are different tags.
    if (e->tag_ == &tag) return true;
  }
  return false;
}

int Error::Errno() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

}  // namespace base
