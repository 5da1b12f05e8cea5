/*
 * Wraps Boost.Regex behind Regex. The constructor compiles the pattern once into an immutable Impl
 * that copies of the Regex share. Each call first checks whether compilation succeeded, and if not
 * it returns the stored compile error. Matching and replacement run inside try blocks, so any
 * exception the library throws, such as hitting its complexity or stack limit, becomes an Error
 * with code "regex_limit". All three calls use the same match flags.
 */
#include "base/regex.h"

#include <boost/regex.hpp>
#include <exception>
#include <optional>

namespace base {

// After construction exactly one field is set: Re on success, CompileError on failure.
struct Regex::Impl {
  std::optional<boost::regex> Re;
  std::optional<Error> CompileError;
};

namespace {

// Like the other regex engines the program's patterns were written for:
// "^"/"$" at the ends of the text only, "." not across line breaks.
const auto kSyntax = boost::regex::perl | boost::regex::no_mod_m | boost::regex::no_mod_s;
// match_single_line keeps "^" and "$" from matching at line breaks while matching, in step with
// the syntax flags above.
const auto kMatch = boost::match_default | boost::match_single_line | boost::match_not_dot_newline;

Error MatchError(const std::exception& e) {
  return Error(fmt::format("regular expression: {}", e.what())).WithCode("regex_limit");
}

void CopyGroups(const boost::match_results<std::string_view::const_iterator>& m,
                std::vector<std::string>* groups) {
  // Callers reach this only after a match, so on no match the caller's vector keeps its old
  // contents.
  if (groups == nullptr) return;
  groups->clear();
  // Group 0, the whole match, is skipped. For "(a)(b)?" on "a" the vector becomes {"a", ""}.
  for (size_t i = 1; i < m.size(); i++) groups->push_back(m[i].matched ? m[i].str() : "");
}

}  // namespace

Regex::Regex(std::string_view pattern) {
  auto impl = std::make_shared<Impl>();
  try {
    impl->Re.emplace(pattern.begin(), pattern.end(), kSyntax);
  } catch (const std::exception& e) {
    impl->CompileError = Error(fmt::format("invalid regular expression {}: {}", pattern, e.what()));
  }
  // impl_ points to const, so copies made by the defaulted copy operations share one Impl that
  // nothing changes.
  impl_ = std::move(impl);
}

Regex::~Regex() = default;
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;

bool Regex::ok() const { return impl_->Re.has_value(); }

std::expected<bool, Error> Regex::FullMatch(std::string_view text,
                                            std::vector<std::string>* groups) const {
  if (!ok()) return std::unexpected(*impl_->CompileError);
  try {
    boost::match_results<std::string_view::const_iterator> m;
    if (!boost::regex_match(text.begin(), text.end(), m, *impl_->Re, kMatch)) return false;
    CopyGroups(m, groups);
    return true;
  } catch (const std::exception& e) {
    return std::unexpected(MatchError(e));
  }
}

std::expected<bool, Error> Regex::PartialMatch(std::string_view text,
                                               std::vector<std::string>* groups) const {
  if (!ok()) return std::unexpected(*impl_->CompileError);
  try {
    boost::match_results<std::string_view::const_iterator> m;
    if (!boost::regex_search(text.begin(), text.end(), m, *impl_->Re, kMatch)) return false;
    CopyGroups(m, groups);
    return true;
  } catch (const std::exception& e) {
    return std::unexpected(MatchError(e));
  }
}

std::expected<std::string, Error> Regex::ReplaceAll(std::string_view text,
                                                    std::string_view replacement) const {
  if (!ok()) return std::unexpected(*impl_->CompileError);
  try {
    std::string out;
    // format_perl gives "$1", "$&" and "$$" their meaning in the replacement, and text between
    // matches is copied through unchanged.
    boost::regex_replace(std::back_inserter(out), text.begin(), text.end(), *impl_->Re,
                         std::string(replacement), kMatch | boost::format_perl);
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(MatchError(e));
  }
}

}  // namespace base
