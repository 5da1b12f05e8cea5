// JSON helpers on Boost.JSON.
//
// Reading follows lenient record rules: keys match without regard to letter
// case (the last matching key wins), unknown keys are ignored, a missing key
// or a null leaves the field as it was, and a value of the wrong type is an
// error. Writing keeps the order in which keys are added (boost::json::object
// preserves insertion order; use stable_erase, never erase).
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::json {

namespace bj = boost::json;

// Removes a leading UTF-8 byte-order mark (EF BB BF).
std::string_view StripBOM(std::string_view text);

// Parses `text` as one JSON value. Errors read "<what went wrong> at offset N"
// (or "unexpected end of JSON input").
Result<bj::value> Parse(std::string_view text);
// Parses `text` as one JSON object; anything else is an error naming the
// type found ("cannot unmarshal array into an object").
Result<bj::object> ParseObject(std::string_view text);

// Compact output. A key or string that is not valid UTF-8 is refused (the
// error quotes it), never written: a peer reading the text as JSON would
// reject all of it (a WebSocket closes with 1007, a parser fails).
Result<std::string> Serialize(const bj::value& v);
// Two-space indented output, without a final line end; refuses the same.
Result<std::string> SerializeIndented(const bj::value& v);
// For records that must be written whatever they hold (error reports, the
// job state): every invalid UTF-8 sequence in keys and strings replaced by
// U+FFFD (base::ToValidUTF8), then compact output.
std::string SerializeRepaired(bj::value v);

// The value under `key` matched without regard to ASCII letter case; when
// several keys match, the last one. Null when absent.
const bj::value* FindFold(const bj::object& obj, std::string_view key);

// Field readers: absent or null keys leave `out` unchanged and succeed; a
// value of another type gives "json: cannot unmarshal <type> into field <key>
// of type <wanted>".
Status Read(const bj::object& obj, std::string_view key, std::string& out);
Status Read(const bj::object& obj, std::string_view key, bool& out);
Status Read(const bj::object& obj, std::string_view key, int64_t& out);
Status Read(const bj::object& obj, std::string_view key, int& out);
Status Read(const bj::object& obj, std::string_view key, double& out);
Status Read(const bj::object& obj, std::string_view key, std::vector<std::string>& out);

// The JSON type name of `v` as used in messages: "string", "number", ...
std::string_view TypeName(const bj::value& v);

// Writers that leave the key out when the value is empty (the "omitempty"
// rule): "" for text, 0 for numbers, false for booleans, empty arrays.
void PutOmitEmpty(bj::object& obj, std::string_view key, std::string_view v);
// Without this overload a string literal would pick the bool one.
inline void PutOmitEmpty(bj::object& obj, std::string_view key, const char* v) {
  PutOmitEmpty(obj, key, std::string_view(v));
}
void PutOmitEmpty(bj::object& obj, std::string_view key, const std::string& v);
void PutOmitEmpty(bj::object& obj, std::string_view key, int64_t v);
inline void PutOmitEmpty(bj::object& obj, std::string_view key, int v) {
  PutOmitEmpty(obj, key, int64_t{v});
}
void PutOmitEmpty(bj::object& obj, std::string_view key, bool v);

}  // namespace base::json
