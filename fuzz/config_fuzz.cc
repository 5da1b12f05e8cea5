// The agent settings file's reader: strict parse and validation.
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)config::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
