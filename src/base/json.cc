/*
 * Wraps Boost.JSON parsing and writing and reads record fields leniently. Parse gives incomplete
 * or blank input one fixed message, and ParseObject builds on it. Serialize and SerializeIndented
 * first walk the whole tree with FindInvalidUTF8 and refuse the first bad key or string, while
 * SerializeRepaired rewrites such text through Repair before writing. Every Read overload finds
 * its key through FindFold and leaves the output untouched on a missing or null value; the int
 * reader goes through the int64 one and then checks the range.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <optional>

#include "base/text.h"

namespace base::json {

std::string_view StripBOM(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

Result<bj::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec) {
    // Empty or white-space-only text gets the same end-of-input message as a cut-off document, so
    // both "" and "{\"a\":" read "unexpected end of JSON input".
    if (ec == bj::error::incomplete || TrimSpace(text).empty())
      return Fail(Error("unexpected end of JSON input"));
    return Fail(Error(ec.message()));
  }
  return v;
}

Result<bj::object> ParseObject(std::string_view text) {
  auto v = Parse(text);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Failf("json: cannot unmarshal {} into an object", TypeName(*v));
  return std::move(v->get_object());
}

namespace {

// The first key or string of `v` that is not valid UTF-8.
std::optional<std::string_view> FindInvalidUTF8(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string:
      if (ValidUTF8(v.get_string())) return std::nullopt;
      return std::string_view(v.get_string());
    case bj::kind::array:
      for (const auto& item : v.get_array()) {
        if (auto bad = FindInvalidUTF8(item)) return bad;
      }
      return std::nullopt;
    case bj::kind::object:
      // Keys are checked before their values, in insertion order, so the text reported is the
      // first bad one in the object's order.
      for (const auto& kv : v.get_object()) {
        if (!ValidUTF8(kv.key())) return std::string_view(kv.key());
        if (auto bad = FindInvalidUTF8(kv.value())) return bad;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

Status RefuseInvalidUTF8(const bj::value& v) {
  auto bad = FindInvalidUTF8(v);
  if (!bad) return Ok();
  // Only the first 80 bytes are quoted, with "..." after them when the text is longer, which keeps
  // the message short for a huge string.
  constexpr size_t kShown = 80;
  return Failf("json: a string is not valid UTF-8: {}{}", Quote(bad->substr(0, kShown)),
               bad->size() > kShown ? "..." : "");
}

void Repair(bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string:
      // The whole string value is replaced by ToValidUTF8's result; valid strings are not rebuilt.
      if (!ValidUTF8(v.get_string())) v = ToValidUTF8(v.get_string());
      break;
    case bj::kind::array:
      for (auto& item : v.get_array()) Repair(item);
      break;
    case bj::kind::object: {
      bj::object& obj = v.get_object();
      bool keys_valid = true;
      for (auto& kv : obj) {
        // Values are repaired in place while keys are only checked, since key() gives read-only
        // text; one bad key means rebuilding the whole object below.
        keys_valid = keys_valid && ValidUTF8(kv.key());
        Repair(kv.value());
      }
      if (!keys_valid) {
        bj::object fixed;
        // Rebuilding walks the old order, so insertion order is kept; if two keys repair to the
        // same text, operator[] keeps one entry and the later value overwrites the earlier.
        for (auto& kv : obj) fixed[ToValidUTF8(kv.key())] = std::move(kv.value());
        v = std::move(fixed);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

Result<std::string> Serialize(const bj::value& v) {
  if (auto st = RefuseInvalidUTF8(v); !st) return Fail(st.error());
  return bj::serialize(v);
}

std::string SerializeRepaired(bj::value v) {
  // Takes v by value so the caller's tree stays as it was; the repaired copy is written without
  // the UTF-8 check Serialize applies.
  Repair(v);
  return bj::serialize(v);
}

namespace {

void Indent(std::string& out, int depth) {
  out += '\n';
  // Two spaces per level: depth 2 gives a line end followed by four spaces.
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// Empty containers print as {} or [] on one line; otherwise each member starts its own line at
// depth + 1 and the closing bracket goes back to depth.
void WriteIndented(std::string& out, const bj::value& v, int depth) {
  if (v.is_object()) {
    const auto& obj = v.get_object();
    if (obj.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& kv : obj) {
      if (!first) out += ',';
      first = false;
      Indent(out, depth + 1);
      // The key goes through bj::serialize as a string value so it is quoted and escaped like any
      // JSON string.
      out += bj::serialize(bj::value(kv.key()));
      out += ": ";
      WriteIndented(out, kv.value(), depth + 1);
    }
    Indent(out, depth);
    out += '}';
  } else if (v.is_array()) {
    const auto& arr = v.get_array();
    if (arr.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& item : arr) {
      if (!first) out += ',';
      first = false;
      Indent(out, depth + 1);
      WriteIndented(out, item, depth + 1);
    }
    Indent(out, depth);
    out += ']';
  } else {
    out += bj::serialize(v);
  }
}

}  // namespace

Result<std::string> SerializeIndented(const bj::value& v) {
  if (auto st = RefuseInvalidUTF8(v); !st) return Fail(st.error());
  std::string out;
  // The UTF-8 check above has passed, so WriteIndented writes without checking again.
  WriteIndented(out, v, 0);
  return out;
}

const bj::value* FindFold(const bj::object& obj, std::string_view key) {
  const bj::value* found = nullptr;
  for (const auto& kv : obj) {
    // The loop does not stop at the first match: a later match overwrites found, so with
    // "ServerURL" then "serverurl" the second wins.
    if (EqualFold(kv.key(), key)) found = &kv.value();
  }
  return found;
}

std::string_view TypeName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return "number";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
  }
  // Reached only if kind() returns a value outside the listed cases.
  return "value";
}

namespace {

std::unexpected<Error> WrongType(const bj::value& v, std::string_view key, std::string_view want) {
  // For example a number under key "token" read as text gives "json: cannot unmarshal number into
  // field token of type string".
  return Failf("json: cannot unmarshal {} into field {} of type {}", TypeName(v), key, want);
}

}  // namespace

Status Read(const bj::object& obj, std::string_view key, std::string& out) {
  const bj::value* v = FindFold(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return WrongType(*v, key, "string");
  out = std::string(v->get_string());
  return Ok();
}

Status Read(const bj::object& obj, std::string_view key, bool& out) {
  const bj::value* v = FindFold(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_bool()) return WrongType(*v, key, "bool");
  out = v->get_bool();
  return Ok();
}

Status Read(const bj::object& obj, std::string_view key, int64_t& out) {
  const bj::value* v = FindFold(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (v->is_int64()) {
    out = v->get_int64();
    return Ok();
  }
  // An unsigned value above INT64_MAX is neither int64 nor double, so it falls through to the type
  // error at the end.
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get_uint64());
    return Ok();
  }
  if (v->is_double()) {
    // 1e3 parses as the double 1000 and reads as 1000; 1.5 fails because casting back gives 1;
    // 9.3e18 lies outside the 9.2e18 bound.
    double d = v->get_double();
    // A whole number written with an exponent or ".0" still fits. The range
    // is checked before converting: a cast of an out-of-range double is
    // undefined.
    if (d >= -9.2e18 && d <= 9.2e18 && d == static_cast<double>(static_cast<int64_t>(d))) {
      out = static_cast<int64_t>(d);
      return Ok();
    }
    return Failf("json: cannot unmarshal number {} into field {} of type int", bj::serialize(*v),
                 key);
  }
  return WrongType(*v, key, "int");
}

Status Read(const bj::object& obj, std::string_view key, int& out) {
  // Seeding with the current value means a missing or null key, which leaves wide unchanged,
  // writes the same value back.
  int64_t wide = out;
  auto st = Read(obj, key, wide);
  if (!st) return st;
  // A value such as 3000000000 passes the int64 reader but is refused here, and out keeps its
  // earlier value.
  if (wide < INT32_MIN || wide > INT32_MAX) {
    return Failf("json: cannot unmarshal number {} into field {} of type int", wide, key);
  }
  out = static_cast<int>(wide);
  return Ok();
}

Status Read(const bj::object& obj, std::string_view key, double& out) {
  const bj::value* v = FindFold(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  // Integers become doubles; values beyond 2^53 in size may be rounded in the conversion.
  if (v->is_double())
    out = v->get_double();
  else if (v->is_int64())
    out = static_cast<double>(v->get_int64());
  else if (v->is_uint64())
    out = static_cast<double>(v->get_uint64());
  else
    return WrongType(*v, key, "float64");
  return Ok();
}

Status Read(const bj::object& obj, std::string_view key, std::vector<std::string>& out) {
  const bj::value* v = FindFold(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_array()) return WrongType(*v, key, "[]string");
  // Items are gathered in a temporary, so an element that is not a string fails with out left as
  // it was.
  std::vector<std::string> items;
  for (const auto& item : v->get_array()) {
    if (!item.is_string()) return WrongType(item, key, "string");
    items.emplace_back(item.get_string());
  }
  out = std::move(items);
  return Ok();
}

void PutOmitEmpty(bj::object& obj, std::string_view key, std::string_view v) {
  // Empty text leaves the key out entirely rather than writing an empty string; a key already in
  // obj is not removed.
  if (!v.empty()) obj[key] = v;
}
void PutOmitEmpty(bj::object& obj, std::string_view key, const std::string& v) {
  PutOmitEmpty(obj, key, std::string_view(v));
}
void PutOmitEmpty(bj::object& obj, std::string_view key, int64_t v) {
  if (v != 0) obj[key] = v;
}
void PutOmitEmpty(bj::object& obj, std::string_view key, bool v) {
  if (v) obj[key] = v;
}

}  // namespace base::json
