// The status snapshot as the tray and the settings window read it: decoding
// never crashes, and a decoded snapshot encodes again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "status/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto snap = status::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!snap) return 0;
  if (!status::Encode(*snap)) std::abort();
  return 0;
}
