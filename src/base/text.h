// Text forms shared by logs, messages and files.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// `s` in double quotes with Go's %q escapes: \" \\ \a \b \f \n \r \t \v,
// \xNN for other control bytes and invalid UTF-8, \u and \U for non-printable
// code points; printable UTF-8 stays as it is.
std::string Quote(std::string_view s);

// The short duration form: "0s", "500ms", "1.5s", "2m0s", "1h0m0s", "1µs".
std::string FormatDuration(std::chrono::nanoseconds d);
// Parses the short form ("300ms", "1.5h", "2h45m", "-1m"); units ns us µs ms
// s m h. Error "time: invalid duration %q".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

using SysTime = std::chrono::system_clock::time_point;

// RFC 3339 in local time with nanoseconds, trailing zeros (and a lone dot)
// dropped: "2024-05-03T09:00:00.25+02:00"; "Z" for a zero offset.
std::string FormatRFC3339(SysTime t);
// The same in UTC ("...Z").
std::string FormatRFC3339UTC(SysTime t);
// RFC 3339 in local time with exactly three fraction digits, as log lines
// carry it: "2024-05-03T09:00:00.250+02:00".
std::string FormatRFC3339Millis(SysTime t);
// Parses RFC 3339 with an optional fraction and "Z" or "+hh:mm".
Result<SysTime> ParseRFC3339(std::string_view s);
// The local calendar date YYYY-MM-DD.
std::string LocalDate(SysTime t);

// Lower-case ASCII copy; ASCII case-insensitive comparison.
std::string AsciiLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
// Removes ASCII white space (and Unicode spaces of Go's unicode.IsSpace in
// the Latin-1 range) from both ends.
std::string_view TrimSpace(std::string_view s);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
// Whether `s` is valid UTF-8.
bool ValidUTF8(std::string_view s);
// `s` with each invalid UTF-8 sequence replaced by U+FFFD, one for each
// maximal part of a well-formed sequence or for each other byte (the
// Unicode recommended practice): overlong forms, surrogates (ED A0..BF) and
// code points above U+10FFFF are invalid. Valid text comes back unchanged.
std::string ToValidUTF8(std::string_view s);
// The same in place; leaves `s` alone (no copy) when it is valid.
void RepairUTF8(std::string& s);

}  // namespace base
