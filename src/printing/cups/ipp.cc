/*
 * Turns IPP messages to and from their binary form. Encode writes a Message's header, group
 * delimiters and values octet by octet, and Decode reads them back through a Reader over the
 * input. Decoding runs through Decode, ReadAny and ReadCollection, and the last two call each
 * other for nested collections. One Budget, shared by the whole Decode call, counts attributes and
 * values against the limits in ipp.h and checks the deadline. The Message builders append to the
 * last group or open a new one, and the lookups scan groups and attributes in order, taking the
 * first match.
 */
#include "printing/cups/ipp.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace printing::ipp {
namespace {

// Collections inside collections deeper than this are refused: real
// printers nest two or three (media-col, media-size).
constexpr int kMaxDepth = 16;

// Writes the low 16 bits of `v` big-endian, the order of every IPP length and code: 258 gives 0x01
// then 0x02, and any higher bits are dropped.
void Put16(std::string& out, size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

// Writes all four octets big-endian, most significant first: 0x01020304 gives 01 02 03 04.
void Put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// A cursor over the input that never reads past its end. Every read checks Left first and returns
// false instead of reading, and the callers turn that false into a malformed-message error.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  size_t Left() const { return data_.size() - pos_; }
  // Hands out the next `n` octets as a view into the input. On a short input it returns false and
  // the position stays where it was.
  bool Take(size_t n, std::string_view& out) {
    if (Left() < n) return false;
    out = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool Byte(uint8_t& out) {
    std::string_view b;
    if (!Take(1, b)) return false;
    out = static_cast<uint8_t>(b[0]);
    return true;
  }
  // Reads big-endian, widening each octet through uint8_t so that a char with the high bit set
  // does not sign-extend: octets 0x01 0x02 give 258.
  bool U16(uint16_t& out) {
    std::string_view b;
    if (!Take(2, b)) return false;
    out = static_cast<uint16_t>((static_cast<uint8_t>(b[0]) << 8) | static_cast<uint8_t>(b[1]));
    return true;
  }
  // A 16-bit length and that many octets.
  bool Counted(std::string_view& out) {
    uint16_t n;
    return U16(n) && Take(n, out);
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Folds up to four octets big-endian and reinterprets the result as signed, so FF FF FF FF gives
// -1 and 00 00 01 02 gives 258.
int32_t Int32(std::string_view b) {
  uint32_t v = 0;
  for (char c : b) v = (v << 8) | static_cast<uint8_t>(c);
  return static_cast<int32_t>(v);
}

// Every decoding error except the deadline carries this prefix, and the tests search for it.
base::Error Malformed(std::string_view what) {
  return base::Error(fmt::format("malformed IPP message: {}", what));
}

// One value of type `tag` from its octets (collections aside).
base::Result<Value> ReadValue(uint8_t tag, std::string_view octets) {
  Value v;
  v.Tag = tag;
  // Fixed-size types must have their exact octet counts; a mismatch fails rather than reading a
  // partial or padded number.
  switch (tag) {
    case kInteger:
    case kEnum:
      if (octets.size() != 4) return base::Fail(Malformed("an integer is not 4 octets"));
      v.Int = Int32(octets);
      break;
    case kBoolean:
      if (octets.size() != 1) return base::Fail(Malformed("a boolean is not 1 octet"));
      // Any nonzero octet counts as true and is stored as 1.
      v.Int = octets[0] != 0;
      break;
    case kRange:
      if (octets.size() != 8) return base::Fail(Malformed("a range is not 8 octets"));
      // The first four octets are the lower bound and the last four the upper: 00 00 00 01 00 00
      // 27 0F gives 1..9999.
      v.Int = Int32(octets.substr(0, 4));
      v.Upper = Int32(octets.substr(4));
      break;
    case kTextWithLanguage:
    case kNameWithLanguage: {
      // The octets hold two counted strings, language then text, and nothing else. The language is
      // dropped and the tag becomes the plain text or name tag: 00 02 "de" 00 0A followed by ten
      // octets of text decodes to a kName value holding that text.
      Reader r(octets);
      std::string_view lang, text;
      if (!r.Counted(lang) || !r.Counted(text) || r.Left() != 0)
        return base::Fail(Malformed("a text with language does not add up"));
      v.Tag = tag == kTextWithLanguage ? kText : kName;
      v.Text = text;
      break;
    }
    default:
      // Strings, keywords, URIs, no-value, unknown tags and every other type keep their raw octets
      // in Text.
      v.Text = octets;
  }
  return v;
}

// What a message may still hold, and until when it may be read.
class Budget {
 public:
  explicit Budget(std::optional<std::chrono::steady_clock::time_point> deadline)
      : deadline_(deadline) {}

  // One more attribute (or collection member).
  base::Status Attribute() {
    // The counter is raised before it is compared, so the 100,001st attribute is the first one
    // refused.
    if (++attributes_ > kMaxAttributes)
      return base::Fail(Malformed(fmt::format("more than {} attributes", kMaxAttributes)));
    return base::Ok();
  }
  // One more value of an attribute that has `held` values already.
  base::Status Value(size_t held) {
    // An attribute that already holds kMaxValuesPerAttribute values refuses another, so 10,000
    // values pass and the 10,001st fails. The message-wide count is raised only after this check.
    if (held >= kMaxValuesPerAttribute) {
      return base::Fail(
          Malformed(fmt::format("more than {} values in one attribute", kMaxValuesPerAttribute)));
    }
    if (++values_ > kMaxValues)
      return base::Fail(Malformed(fmt::format("more than {} values", kMaxValues)));
    // The clock now and then: a large message takes a while.
    if (deadline_ && values_ % 4096 == 0 && std::chrono::steady_clock::now() >= *deadline_) {
      // This runs only on every 4,096th value, so with a deadline already past, decoding stops at
      // the 4,096th value. ETIMEDOUT lets callers tell this error from a malformed message.
      return base::Fail(
          base::Error("the IPP message was not read by the deadline").WithErrno(ETIMEDOUT));
    }
    return base::Ok();
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  size_t attributes_ = 0;
  size_t values_ = 0;
};

// Declared ahead because ReadAny and ReadCollection call each other.
base::Result<std::vector<Attribute>> ReadCollection(Reader& r, Budget& budget, int depth);

// One value of type `tag`: a collection is read on from `r` (its members
// at `depth`), any other type from its `octets`.
base::Result<Value> ReadAny(Reader& r, Budget& budget, uint8_t tag, std::string_view octets,
                            int depth) {
  // For a collection, `octets` (the begin tag's own value) is ignored and the members that follow
  // in the stream are read. Any other tag is decoded from its own octets alone.
  if (tag != kBeginCollection) return ReadValue(tag, octets);
  auto members = ReadCollection(r, budget, depth);
  if (!members) return base::Fail(members.error());
  Value v;
  v.Tag = tag;
  v.Members = std::move(*members);
  return v;
}

// The members of a collection, read up to its end (the begin was read).
base::Result<std::vector<Attribute>> ReadCollection(Reader& r, Budget& budget, int depth) {
  // Decode reads a top-level collection at depth 1 and each nested one a level deeper. The
  // seventeenth level of nesting is therefore refused before any of its members are read, which
  // also bounds the recursion.
  if (depth > kMaxDepth) return base::Fail(Malformed("collections nested too deep"));
  std::vector<Attribute> members;
  // Every member has at least one value, as every attribute has.
  auto last_has_value = [&] { return members.empty() || !members.back().Values.empty(); };
  for (;;) {
    uint8_t tag;
    std::string_view name, octets;
    // Every item inside a collection has the usual tag, name and value fields; running out of
    // input before the end tag fails.
    if (!r.Byte(tag) || !r.Counted(name) || !r.Counted(octets))
      return base::Fail(Malformed("a collection has no end"));
    // A member-name item carries the member's name in its value octets, not in its name field.
    // Before the next member starts or the collection ends, the previous member must have a value,
    // so a name followed directly by another name or by the end fails.
    if (tag == kEndCollection || tag == kMemberName) {
      if (!last_has_value()) return base::Fail(Malformed("a collection member without a value"));
      if (tag == kEndCollection) return members;
      if (auto st = budget.Attribute(); !st) return base::Fail(st.error());
      members.push_back(Attribute{.Name = std::string(octets), .Values = {}});
      continue;
    }
    // A value must follow a member name; any values after the first join that same member.
    if (members.empty()) return base::Fail(Malformed("a member value without a member name"));
    // The value is charged to the budget before it is read, nested collections included, and a
    // nested collection is read one level deeper.
    if (auto st = budget.Value(members.back().Values.size()); !st) return base::Fail(st.error());
    auto v = ReadAny(r, budget, tag, octets, depth + 1);
    if (!v) return base::Fail(v.error());
    members.back().Values.push_back(std::move(*v));
  }
}

// A linear scan that returns the first attribute with exactly that name, or null; a later
// duplicate is never returned.
const Attribute* FindIn(const std::vector<Attribute>& attrs, std::string_view name) {
  for (const Attribute& a : attrs) {
    if (a.Name == name) return &a;
  }
  return nullptr;
}

// The attributes of the message's last group when it is tagged `group`,
// else of a new group.
std::vector<Attribute>& AttrsFor(Message& m, uint8_t group) {
  // Consecutive adds with the same group share one group. After Request, Add(kJobGroup, ...) opens
  // a job group, and a later Add(kOperationGroup, ...) opens a second operation group rather than
  // going back to the first.
  if (m.Groups.empty() || m.Groups.back().Tag != group)
    m.Groups.push_back(Group{.Tag = group, .Attrs = {}});
  return m.Groups.back().Attrs;
}

}  // namespace

const Attribute* Group::Find(std::string_view name) const { return FindIn(Attrs, name); }

const Attribute* FindMember(const std::vector<Attribute>& members, std::string_view name) {
  return FindIn(members, name);
}

// Searches every group with the tag, in order, so an attribute in a second group of the same tag
// is found when the first group lacks it.
const Attribute* Message::Find(std::string_view name, uint8_t group) const {
  for (const Group& g : Groups) {
    if (g.Tag != group) continue;
    if (const Attribute* a = g.Find(name)) return a;
  }
  return nullptr;
}

Message& Message::Add(uint8_t group, uint8_t tag, std::string name, int32_t value) {
  AttrsFor(*this, group)
      .push_back(Attribute{.Name = std::move(name), .Values = {Value{.Tag = tag, .Int = value}}});
  return *this;
}

Message& Message::Add(uint8_t group, uint8_t tag, std::string name, std::string_view value) {
  // Forwards to the list overload with a single value.
  return Add(group, tag, std::move(name), {value});
}

Message& Message::Add(uint8_t group, uint8_t tag, std::string name,
                      std::initializer_list<std::string_view> values) {
  Attribute a{.Name = std::move(name), .Values = {}};
  // Each string is copied into its own Value, all with the same tag; an empty list adds an
  // attribute without values.
  for (std::string_view v : values) a.Values.push_back(Value{.Tag = tag, .Text = std::string(v)});
  AttrsFor(*this, group).push_back(std::move(a));
  return *this;
}

Message& Message::AddBool(uint8_t group, std::string name, bool value) {
  return Add(group, kBoolean, std::move(name), value ? 1 : 0);
}

// The charset comes first and the natural language second, both in the operation group, so later
// operation attributes are appended after them.
Message Request(uint16_t op) {
  Message m;
  m.Code = op;
  m.Add(kOperationGroup, kCharset, "attributes-charset", "utf-8");
  m.Add(kOperationGroup, kLanguage, "attributes-natural-language", "en");
  return m;
}

std::string Encode(const Message& m) {
  std::string out;
  // The version octets are always 2.0, whatever the message held.
  out.push_back(2);  // version 2.0
  out.push_back(0);
  Put16(out, m.Code);
  Put32(out, m.RequestID);
  for (const Group& g : m.Groups) {
    out.push_back(static_cast<char>(g.Tag));
    for (const Attribute& a : g.Attrs) {
      // An attribute with no values writes nothing at all, its name included.
      for (size_t i = 0; i < a.Values.size(); ++i) {
        const Value& v = a.Values[i];
        out.push_back(static_cast<char>(v.Tag));
        // The name goes with the first value only.
        std::string_view name = i == 0 ? std::string_view(a.Name) : std::string_view();
        Put16(out, name.size());
        out.append(name);
        switch (v.Tag) {
          case kInteger:
          case kEnum:
            Put16(out, 4);
            Put32(out, static_cast<uint32_t>(v.Int));
            break;
          case kBoolean:
            Put16(out, 1);
            out.push_back(v.Int ? 1 : 0);
            break;
          case kRange:
            Put16(out, 8);
            Put32(out, static_cast<uint32_t>(v.Int));
            Put32(out, static_cast<uint32_t>(v.Upper));
            break;
          // Text-like and unknown tags write Text. The length and the octets are both clipped to
          // 0xFFFF, so the two agree. A collection value also lands here and writes only its Text,
          // not its Members.
          default:
            Put16(out, std::min<size_t>(v.Text.size(), 0xffff));
            out.append(v.Text, 0, 0xffff);
        }
      }
    }
  }
  // Written after the last group; with no groups, the message is the header plus this octet.
  out.push_back(kEndOfAttributes);
  return out;
}

base::Result<Message> Decode(std::string_view data,
                             std::optional<std::chrono::steady_clock::time_point> deadline) {
  Reader r(data);
  Budget budget(deadline);
  Message m;
  std::string_view head;
  // The fixed header: octets 0 and 1 hold the version, 2 and 3 the code, 4 to 7 the request ID.
  // Only the major version is checked.
  if (!r.Take(8, head)) return base::Fail(Malformed("shorter than its header"));
  if (head[0] < 1) return base::Fail(Malformed(fmt::format("version {}", int(head[0]))));
  m.Code =
      static_cast<uint16_t>((static_cast<uint8_t>(head[2]) << 8) | static_cast<uint8_t>(head[3]));
  m.RequestID = static_cast<uint32_t>(Int32(head.substr(4, 4)));
  for (;;) {
    uint8_t tag;
    if (!r.Byte(tag)) return base::Fail(Malformed("no end of attributes"));
    // Decoding stops here, so anything after this tag, such as a document, is ignored.
    if (tag == kEndOfAttributes) return m;
    // Tags below 0x10 are group delimiters, and 0x03 was handled above. Each delimiter opens a new
    // group, even one that repeats the previous tag.
    if (tag < 0x10) {
      if (tag == 0) return base::Fail(Malformed("group tag 0"));
      m.Groups.push_back(Group{.Tag = tag, .Attrs = {}});
      continue;
    }
    // 0x7f introduces an extended tag, and it is refused.
    if (tag == 0x7f) return base::Fail(Malformed("an extended value tag"));
    std::string_view name, octets;
    if (!r.Counted(name) || !r.Counted(octets)) return base::Fail(Malformed("cut short"));
    if (m.Groups.empty()) return base::Fail(Malformed("an attribute outside any group"));
    std::vector<Attribute>& attrs = m.Groups.back().Attrs;
    // An empty name marks an additional value of the last attribute in the current group. A named
    // item starts a new attribute even if the name repeats.
    if (name.empty()) {
      if (attrs.empty()) return base::Fail(Malformed("an additional value without an attribute"));
    } else {
      if (auto st = budget.Attribute(); !st) return base::Fail(st.error());
      attrs.push_back(Attribute{.Name = std::string(name), .Values = {}});
    }
    if (auto st = budget.Value(attrs.back().Values.size()); !st) return base::Fail(st.error());
    // Top-level collections start at depth 1.
    auto v = ReadAny(r, budget, tag, octets, 1);
    if (!v) return base::Fail(v.error());
    attrs.back().Values.push_back(std::move(*v));
  }
}

// A linear search over the registered names. An unknown code becomes "0x" plus four lowercase hex
// digits, so 0x0c0d gives "0x0c0d".
std::string StatusName(uint16_t status) {
  static constexpr std::pair<uint16_t, const char*> kNames[] = {
      {0x0000, "successful-ok"},
      {0x0001, "successful-ok-ignored-or-substituted-attributes"},
      {0x0002, "successful-ok-conflicting-attributes"},
      {0x0400, "client-error-bad-request"},
      {0x0401, "client-error-forbidden"},
      {0x0402, "client-error-not-authenticated"},
      {0x0403, "client-error-not-authorized"},
      {0x0404, "client-error-not-possible"},
      {0x0405, "client-error-timeout"},
      {0x0406, "client-error-not-found"},
      {0x0407, "client-error-gone"},
      {0x0408, "client-error-request-entity-too-large"},
      {0x0409, "client-error-request-value-too-long"},
      {0x040A, "client-error-document-format-not-supported"},
      {0x040B, "client-error-attributes-or-values-not-supported"},
      {0x040C, "client-error-uri-scheme-not-supported"},
      {0x040D, "client-error-charset-not-supported"},
      {0x040E, "client-error-conflicting-attributes"},
      {0x0413, "client-error-attributes-not-settable"},
      {0x0414, "client-error-ignored-all-subscriptions"},
      {0x0415, "client-error-too-many-subscriptions"},
      {0x0500, "server-error-internal-error"},
      {0x0501, "server-error-operation-not-supported"},
      {0x0502, "server-error-service-unavailable"},
      {0x0503, "server-error-version-not-supported"},
      {0x0504, "server-error-device-error"},
      {0x0505, "server-error-temporary-error"},
      {0x0506, "server-error-not-accepting-jobs"},
      {0x0507, "server-error-busy"},
      {0x0508, "server-error-job-canceled"},
  };
  for (const auto& [code, name] : kNames) {
    if (code == status) return name;
  }
  return fmt::format("0x{:04x}", status);
}

}  // namespace printing::ipp
