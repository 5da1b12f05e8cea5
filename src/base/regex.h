// Regular expressions: one library on every platform (Boost.Regex, Perl
// syntax), behind a small interface that never throws.
//
// Boost.Regex backtracks. On a pathological pattern and input it gives up
// ("complexity exceeded", or its stack limit) instead of running for ever or
// overflowing the thread's stack; each call returns that as an error, and a
// caller decides whether it counts as no match.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

class Regex {
 public:
  // Compiles `pattern` (Perl syntax; inline flags such as "(?i)" allowed).
  // "^" and "$" match only at the ends of the text, never at line breaks,
  // and "." does not match a line break. An invalid pattern gives a Regex
  // whose every call returns the compile error.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&);
  Regex& operator=(const Regex&);

  // Whether the pattern compiled.
  bool ok() const;

  // Whether the whole of `text` matches. On a match, `groups` (when given)
  // receives the capture groups 1..n ("" for one that took part in nothing).
  std::expected<bool, Error> FullMatch(std::string_view text,
                                       std::vector<std::string>* groups = nullptr) const;
  // Whether some part of `text` matches; `groups` as above, for the leftmost
  // match.
  std::expected<bool, Error> PartialMatch(std::string_view text,
                                          std::vector<std::string>* groups = nullptr) const;
  // `text` with every match replaced by `replacement`, in which "$1".."$9"
  // stand for capture groups, "$&" for the whole match, and "$$" and "\\"
  // for a literal "$" and "\".
  std::expected<std::string, Error> ReplaceAll(std::string_view text,
                                               std::string_view replacement) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace base
