// The strict Base64 decoder: never crashes, and what it accepts survives an
// encoding and a decoding unchanged. (The text itself need not come back the
// same: unused bits of the last group are ignored, as the standard decoder
// of the app's side does.)
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = base::DecodeBase64(text);
  if (!decoded) return 0;
  auto again = base::DecodeBase64(base::EncodeBase64(*decoded));
  if (!again || *again != *decoded) std::abort();
  return 0;
}
