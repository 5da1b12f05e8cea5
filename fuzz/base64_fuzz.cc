// The strict Base64 decoder: never crashes, and what it accepts encodes
// back to the same bytes once line breaks are left out.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = base::DecodeBase64(text);
  if (!decoded) return 0;
  std::string plain;
  for (char c : text) {
    if (c != '\r' && c != '\n') plain += c;
  }
  if (base::EncodeBase64(*decoded) != plain) std::abort();
  return 0;
}
