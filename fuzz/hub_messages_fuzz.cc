// The hub's messages as the client reads them: the envelope, then the
// message its type names.
#include <cstdint>
#include <string_view>

#include "hub/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto type = hub::ParseEnvelope(text);
  if (!type) return 0;
  if (*type == "hello") {
    (void)hub::ParseHello(text);
  } else {
    if (auto job = hub::ParseJob(text)) {
      // What the client builds from an accepted job.
      (void)hub::LabelOf(*job);
      (void)hub::JobToJSON(*job);
    }
  }
  return 0;
}
