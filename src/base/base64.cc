/*
 * Standard Base64 encoding and a strict streaming decoder. The encoder packs each three bytes into
 * 24 bits and emits four 6-bit alphabet indices, with "=" padding for a short tail. Decoding maps
 * each character through a 256-entry table. Base64Decoder keeps only the current group's state
 * between Write calls, and DecodeBase64 is one Write followed by Finish.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte not in the alphabet maps to -1, the mark Write rejects; the table is built at compile
// time.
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
  // Four characters for each started group of three bytes: 4 bytes give 8 characters.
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
    // With one byte left, "f" (0x66) gives v = 0x660000, whose first two sextets are 25 and 32, so
    // "Zg==".
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Status Base64Decoder::Write(std::string_view piece, std::string& out) {
  if (err_) return Fail(*err_);
  for (size_t k = 0; k < piece.size(); ++k) {
    char c = piece[k];
    if (c == '\r' || c == '\n') continue;
    size_t i = offset_ + k;
    // Finish uses this offset to place the error for an unfinished group.
    last_ = i;
    auto illegal = [&](size_t at) {
      err_ = Illegal(at);
      return Fail(*err_);
    };
    if (ended_) return illegal(i);
    if (c == '=') {
      // Padding may only take the third and fourth places of a group.
      if (filled_ < 2) return illegal(i);
      ++pads_;
      ++filled_;
    } else {
      int8_t v = kTable[static_cast<unsigned char>(c)];
      // A letter after "=" in the same group fails: "Zg=a" at byte 3.
      if (v < 0 || pads_ > 0) return illegal(i);
      group_ = group_ << 6 | static_cast<uint32_t>(v);
      ++filled_;
    }
    if (filled_ == 4) {
      // A group with p pads holds 6*(4-p) bits; shifting by 6*p lines them up as a 24-bit value,
      // and p pads drop p bytes.
      group_ <<= 6 * pads_;
      out += static_cast<char>(group_ >> 16 & 0xff);
      if (pads_ < 2) out += static_cast<char>(group_ >> 8 & 0xff);
      if (pads_ < 1) out += static_cast<char>(group_ & 0xff);
      // A padded group ends the input: "Zg==Zg==" fails at byte 4.
      ended_ = pads_ > 0;
      group_ = 0;
      filled_ = 0;
      pads_ = 0;
    }
  }
  // Skipped line breaks still count, so "Zg==\n=" fails at byte 5.
  offset_ += piece.size();
  return Ok();
}

Status Base64Decoder::Finish() {
  if (err_) return Fail(*err_);
  if (filled_ != 0) {
    // One leftover character is itself the error ("Zm9vY" at 4). With two or three, the error is
    // the byte after the last one ("Zg" at 2).
    err_ = Illegal(filled_ == 1 ? last_ : last_ + 1);
    return Fail(*err_);
  }
  return Ok();
}

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  Base64Decoder d;
  if (auto st = d.Write(text, out); !st) return Fail(st.error());
  if (auto st = d.Finish(); !st) return Fail(st.error());
  return out;
}

}  // namespace base
