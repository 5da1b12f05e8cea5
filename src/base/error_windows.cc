/*
 * Windows versions of the error helpers. ErrorText gives the text for an errno value, and
 * ErrnoFromWindows maps system error codes to the nearest errno so that portable checks such as
 * IsNotExist work.
 */
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/error.h"

namespace base {

std::string ErrorText(int err) {
  char buf[256] = {};
  // strerror_s answers an unknown number with text starting "Unknown error" (13 characters)
  // instead of failing, so that prefix sends the number on to the generic category.
  if (strerror_s(buf, sizeof buf, err) == 0 && std::strncmp(buf, "Unknown error", 13) != 0) {
    return buf;
  }
  // The C runtime knows only the classic numbers; the POSIX network ones
  // (ECONNREFUSED and the like) get their text from the standard library.
  return std::generic_category().message(err);
}

int ErrnoFromWindows(unsigned long code) {
  // Several Windows codes share one errno; ERROR_PATH_NOT_FOUND, for example, maps to ENOENT, so
  // IsNotExist is true for it.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
      return ENOEXEC;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_PIPE_BUSY:
      return EBUSY;
    default:
      // Any code not listed becomes EIO, so callers still see a non-zero errno, though IsNotExist
      // is then false.
      return EIO;
  }
}

}  // namespace base
