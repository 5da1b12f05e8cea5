#include <windows.h>

#include "base/log.h"

namespace base {

Result<size_t> StdStreamSink::Write(std::string_view data) {
  HANDLE h = GetStdHandle(stream_ == StdStream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  // A program without a console or redirected streams has nowhere to write.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return Failf("write: no standard stream");
  std::string_view rest = data;
  while (!rest.empty()) {
    DWORD written = 0;
    DWORD n = static_cast<DWORD>(std::min<size_t>(rest.size(), 1u << 30));
    if (!WriteFile(h, rest.data(), n, &written, nullptr)) {
      return Failf("write: system error {}", static_cast<unsigned long>(GetLastError()));
    }
    rest.remove_prefix(written);
  }
  return data.size();
}

}  // namespace base
