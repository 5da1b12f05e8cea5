/*
 * Provides text and time helpers: UTF-8 checking, repair and quoting, the short duration form, RFC
 * 3339 formatting and parsing, and small ASCII string utilities. Two decoders serve different
 * needs. DecodeRune reads one code point for ValidUTF8 and Quote, while ValidSequence measures the
 * broken prefix so ToValidUTF8 can emit one U+FFFD per invalid part. Time formatting goes through
 * Break, which turns a time point into calendar fields from ToCivilTime, an offset and leftover
 * nanoseconds; DateTime and Zone then assemble the text. Parsers report bad input through Result
 * errors.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <ctime>

#include "base/timeconv.h"

namespace base {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or -1 and length 1 for an invalid byte.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  // ASCII bytes are their own code point, so 'A' gives {0x41, 1}.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  int32_t cp, min;
  // The lead byte's high bits give the length and its low bits seed the code point. min is the
  // smallest value that length may encode, which lets overlong forms be rejected.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else
    return {-1, 1};
  // A sequence running past the end counts as one bad byte, so callers resume at the next byte.
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, values past the Unicode range and surrogates are each reported as a single
  // invalid byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

// Printable in Go's sense, close enough for the code points the agent meets:
// controls (C0, DEL, C1), surrogates, non-characters and the format and
// separator characters that Go treats as non-graphic are not printable.
bool IsPrintRune(int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r == 0xA0 || r == 0xAD) return false;      // no-break space (Zs), soft hyphen (Cf)
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and format characters
  if (r == 0x1680 || r == 0x205F || r == 0x3000) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;                // planes 15-16: private use
  return true;
}

}  // namespace

// Stops at the first byte DecodeRune rejects. An empty string is valid.
bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) return false;
    i += n;
  }
  return true;
}

namespace {

// The length of the valid sequence at s[i] (1 to 4), or, as a negative
// number, the length of the maximal part of one that is cut short or broken.
int ValidSequence(std::string_view s, size_t i) {
  // at(k) does no bounds check, so the loop tests i + k against the size before reading each
  // continuation byte.
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char b0 = at(0);
  if (b0 < 0x80) return 1;
  int n;
  // Narrowing only the second byte's range catches overlong forms, surrogates and values above
  // U+10FFFF at byte two. For example, ED A0 80 returns -1 at each of its three bytes, giving
  // three replacements.
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return -1;  // C0, C1 (overlong), F5..FF, or a continuation byte
  }
  for (int k = 1; k < n; ++k) {
    // A sequence cut short at the end is one broken part: E2 82 at the end returns -2.
    if (i + k >= s.size()) return -k;
    unsigned char b = at(k);
    // Returning -k leaves the offending byte out, so it is examined again as a fresh start.
    // "\xe2\x82A" gives -2, then 'A' is kept.
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -k;
  }
  return n;
}

}  // namespace

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    int n = ValidSequence(s, i);
    if (n > 0) {
      out.append(s.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      // Appends U+FFFD in UTF-8, then skips the whole broken part so one replacement covers it.
      out += "\xEF\xBF\xBD";
      i += static_cast<size_t>(-n);
    }
  }
  return out;
}

void RepairUTF8(std::string& s) {
  // Valid input is left as it is, with no copy.
  if (!ValidUTF8(s)) s = ToValidUTF8(s);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // Invalid bytes are escaped one at a time, so "bad\xff" quotes as "bad\xff".
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == ' ' || IsPrintRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F)
            out += fmt::format("\\x{:02x}", r);
          else if (r < 0x10000)
            out += fmt::format("\\u{:04x}", r);
          else
            out += fmt::format("\\U{:08x}", r);
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace {

// Writes v/10^prec with its fraction, trailing zeros dropped.
std::string FormatFrac(uint64_t v, int prec) {
  // pow is 10^prec. Callers pass at most 9, which fits in 64 bits.
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  std::string s = std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac != 0) {
    // The fraction is zero-padded to prec digits before trailing zeros go. For 100000001 with prec
    // 6: 100, then "000001", giving "100.000001".
    std::string f = fmt::format("{:0{}}", frac, prec);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += '.';
    s += f;
  }
  return s;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating as -(ns+1)+1 in unsigned arithmetic avoids overflow on the most negative int64.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  // Below one second the unit follows the size: 1500 gives "1.5µs" and 500000000 gives "500ms".
  if (u < 1000000000ULL) {
    if (u < 1000ULL)
      out = std::to_string(u) + "ns";
    else if (u < 1000000ULL)
      out = FormatFrac(u, 3) + "µs";
    else
      out = FormatFrac(u, 6) + "ms";
  } else {
    // Seconds keep a nine-digit fraction and are always written, so 2 minutes gives "2m0s". 90m30s
    // splits into 90 minutes, giving "1h30m30s".
    uint64_t secs_ns = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    out = FormatFrac(secs_ns, 9) + "s";
    if (mins > 0) {
      uint64_t hours = mins / 60;
      mins %= 60;
      out = std::to_string(mins) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Failf("time: invalid duration {}", Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  // One leading sign is allowed; "-0" and "+0" then reach the zero case.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0" is the only value accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  // Parts are summed in long double so fractions such as "1.5h" combine before the single
  // rounding.
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    // A part with no digits at all, such as "s", is refused here.
    if (!digits) return invalid();
    size_t j = i;
    while (j < s.size() && !(s[j] >= '0' && s[j] <= '9') && s[j] != '.') ++j;
    std::string_view unit = s.substr(i, j - i);
    long double mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs")
      mult = 1e3L;
    else if (unit == "ms")
      mult = 1e6L;
    else if (unit == "s")
      mult = 1e9L;
    else if (unit == "m")
      mult = 60e9L;
    else if (unit == "h")
      mult = 3600e9L;
    else if (unit.empty())
      return Failf("time: missing unit in duration {}", Quote(orig));
    else
      return Failf("time: unknown unit {} in duration {}", Quote(unit), Quote(orig));
    // For "1.5h" this adds 1.5 × 3600e9 = 5.4e12 ns.
    total += v * mult;
    s.remove_prefix(j);
  }
  // The limit is checked before the sign is applied, so it is the same for negative input.
  if (total > 9.223372036854775807e18L) return invalid();
  auto ns = static_cast<int64_t>(std::llroundl(total));
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

namespace {

struct Broken {
  std::tm Tm{};
  long Offset = 0;  // seconds east of UTC
  int64_t Nanos = 0;
};

Broken Break(SysTime t, bool utc) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so times before 1970 leave a negative remainder. The step
  // below borrows one second: -1.5 s becomes secs -2 and frac 500000000.
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  CivilTime c = ToCivilTime(secs, utc);
  Broken b;
  b.Tm = c.Tm;
  b.Offset = c.Offset;
  b.Nanos = frac;
  return b;
}

std::string Zone(long offset) {
  // Offsets are written as hours and minutes: 7200 gives "+02:00" and -19800 gives "-05:30".
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  long a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
}

std::string DateTime(const std::tm& tm) {
  // std::tm counts years from 1900 and months from 0, hence the additions.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatNano(SysTime t, bool utc) {
  Broken b = Break(t, utc);
  std::string s = DateTime(b.Tm);
  if (b.Nanos != 0) {
    // Nine digits, then trailing zeros removed: 250000000 gives ".25". The non-zero check keeps
    // the loop from emptying the string.
    std::string f = fmt::format("{:09}", b.Nanos);
    while (f.back() == '0') f.pop_back();
    s += '.';
    s += f;
  }
  return s + Zone(b.Offset);
}

}  // namespace

std::string FormatRFC3339(SysTime t) { return FormatNano(t, false); }
std::string FormatRFC3339UTC(SysTime t) { return FormatNano(t, true); }

std::string FormatRFC3339Millis(SysTime t) {
  Broken b = Break(t, false);
  // Always three digits, truncated: 250000000 ns gives ".250" and 999999 ns gives ".000".
  return fmt::format("{}.{:03}{}", DateTime(b.Tm), b.Nanos / 1000000, Zone(b.Offset));
}

std::string LocalDate(SysTime t) {
  Broken b = Break(t, false);
  return fmt::format("{:04}-{:02}-{:02}", b.Tm.tm_year + 1900, b.Tm.tm_mon + 1, b.Tm.tm_mday);
}

Result<SysTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Failf("cannot parse {} as an RFC 3339 time", Quote(s)); };
  // num reads exactly len decimal digits at pos and fails on a short string or a non-digit.
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  // The fixed layout plus one zone character needs at least 20 bytes. The size check comes before
  // s[4] and the later fixed indexes are read.
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, mi) || s[16] != ':' || !num(17, 2, sec)) {
    return bad();
  }
  // sec may reach 60 so a leap second is admitted.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, truncating to nanoseconds. Fewer digits are
      // scaled up, so ".25" becomes 250000000.
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return bad();
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // The offset must be exactly "+hh:mm". num checks its own bounds, and s[i+3] is checked
    // separately.
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om))
      return bad();
    // The offset is in seconds east of UTC and is subtracted below, so 09:00+02:00 becomes 07:00Z.
    offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  // Any text after the zone is refused.
  if (i != s.size()) return bad();
  // Nanoseconds since 1970 in 64 bits reach from 1677-09-21 to 2262-04-11;
  // years outside that are refused rather than wrapped.
  if (y < 1678 || y > 2261)
    return Failf("{} is outside the years this agent can represent", Quote(s));
  using namespace std::chrono;
  sys_days day{year{y} / month{static_cast<unsigned>(mo)} / static_cast<unsigned>(d)};
  seconds secs = day.time_since_epoch() + hours{h} + minutes{mi} + seconds{sec} - seconds{offset};
  return SysTime(duration_cast<SysTime::duration>(secs + nanoseconds(nanos)));
}

// Only A–Z change; all other bytes, UTF-8 included, pass through.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Strings of different lengths never match. Only ASCII letters fold.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {
bool IsSpaceAt(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  len = 1;
  // The range '\t'..'\r' covers tab, newline, vertical tab, form feed and carriage return.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  // U+0085 and U+00A0 in UTF-8.
  if (c == 0xC2 && i + 1 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    if (d == 0x85 || d == 0xA0) {
      len = 2;
      return true;
    }
  }
  return false;
}
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t len;
  while (!s.empty() && IsSpaceAt(s, 0, len)) s.remove_prefix(len);
  while (!s.empty()) {
    // The last byte is tried alone first. A two-byte space fails that test, since 0x85 or 0xA0
    // alone is not a space, so it is found at size-2 with len 2. "x\xc2\xa0" trims to "x".
    if (IsSpaceAt(s, s.size() - 1, len)) {
      s.remove_suffix(1);
      continue;
    }
    if (s.size() >= 2 && IsSpaceAt(s, s.size() - 2, len) && len == 2) {
      s.remove_suffix(2);
      continue;
    }
    break;
  }
  return s;
}

// substr clamps to the string's length, so a prefix longer than s simply compares unequal.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace base
