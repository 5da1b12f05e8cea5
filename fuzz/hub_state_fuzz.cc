// The state file the hub client reads at start: whatever it holds, reading
// never crashes, and what reads writes back to a file that reads again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hub/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = hub::DecodeState(text);
  if (!state) return 0;
  if (!hub::DecodeState(hub::EncodeState(*state))) std::abort();
  return 0;
}
