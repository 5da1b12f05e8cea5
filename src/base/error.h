// Errors as values: a message, an optional snake_case code, an optional
// system error number and an optional wrapped cause.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// A known error that callers test for by identity (like a sentinel error):
// declare one `inline const ErrorTag kFoo{"foo"};` and build errors with
// Error(...).Tagged(kFoo); search a chain with err.Is(kFoo).
struct ErrorTag {
  const char* Name;
};

class Error {
 public:
  // An error whose whole text is `message`.
  explicit Error(std::string message) : message_(std::move(message)) {}
  // An error whose whole text is `message` and that wraps `cause`. The
  // message should already contain the cause's text where the format puts it
  // (see Wrap for the common "<prefix>: <cause>" form).
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  // "<prefix>: <cause text>", wrapping cause.
  static Error Wrap(std::string_view prefix, Error cause);
  // The text of errno `err` (strerror), carrying the number for IsNotExist etc.
  static Error FromErrno(int err);
  // "<prefix>: <strerror(err)>" wrapping FromErrno(err).
  static Error FromErrno(std::string_view prefix, int err);

  const std::string& Message() const { return message_; }
  const std::string& Code() const { return code_; }
  int SysErrno() const { return errno_; }
  const ErrorTag* Tag() const { return tag_; }
  const Error* Cause() const { return cause_.get(); }

  Error& WithCode(std::string code) & {
    code_ = std::move(code);
    return *this;
  }
  Error&& WithCode(std::string code) && {
    code_ = std::move(code);
    return std::move(*this);
  }
  Error& Tagged(const ErrorTag& tag) & {
    tag_ = &tag;
    return *this;
  }
  Error&& Tagged(const ErrorTag& tag) && {
    tag_ = &tag;
    return std::move(*this);
  }
  Error& WithErrno(int err) & {
    errno_ = err;
    return *this;
  }
  Error&& WithErrno(int err) && {
    errno_ = err;
    return std::move(*this);
  }

  // The first error in the chain (this one first) carrying `code`, or null.
  const Error* FindCode(std::string_view code) const;
  // The first non-empty code in the chain, or "".
  std::string_view FirstCode() const;
  // Whether any error in the chain carries `tag`.
  bool Is(const ErrorTag& tag) const;
  // The first non-zero errno in the chain, or 0.
  int Errno() const;
  // Whether the chain says that a file or folder does not exist (ENOENT).
  bool IsNotExist() const { return Errno() == kEnoentValue; }

 private:
  static constexpr int kEnoentValue = 2;
  std::string message_;
  std::string code_;
  int errno_ = 0;
  const ErrorTag* tag_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

// The system's text for the error number `err` (strerror on POSIX; on
// Windows, FormatMessageW's text for a system error code).
std::string ErrorText(int err);

#ifdef _WIN32
// The errno closest to a Windows system error code (GetLastError's), so
// that callers test IsNotExist and the like as on POSIX.
int ErrnoFromWindows(unsigned long code);
#endif

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Status of success, for `return base::Ok();` in functions returning Status.
inline Status Ok() { return {}; }

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
