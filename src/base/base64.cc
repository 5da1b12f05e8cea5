#include "base/base64.h"

#include <array>
#include <cstdint>

namespace base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = MakeTable();

Error Illegal(size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

}  // namespace

std::string EncodeBase64(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;  // bits gathered for the current 4-character group
  int filled = 0;      // characters of the current group, padding included
  int pads = 0;        // "=" seen in the current group
  bool ended = false;  // a padded group has closed the input
  size_t last = 0;     // offset of the last significant character
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    last = i;
    if (ended) return Fail(Illegal(i));
    if (c == '=') {
      // Padding may only take the third and fourth places of a group.
      if (filled < 2) return Fail(Illegal(i));
      ++pads;
      ++filled;
    } else {
      int8_t v = kTable[static_cast<unsigned char>(c)];
      if (v < 0 || pads > 0) return Fail(Illegal(i));
      group = group << 6 | static_cast<uint32_t>(v);
      ++filled;
    }
    if (filled == 4) {
      group <<= 6 * pads;
      out += static_cast<char>(group >> 16 & 0xff);
      if (pads < 2) out += static_cast<char>(group >> 8 & 0xff);
      if (pads < 1) out += static_cast<char>(group & 0xff);
      ended = pads > 0;
      group = 0;
      filled = 0;
      pads = 0;
    }
  }
  if (filled != 0) return Fail(Illegal(filled == 1 ? last : last + 1));
  return out;
}

}  // namespace base
