// The programs the tray starts on Windows (kept apart from the session's
// facts, so that code reading only those links without the process layer).
#include "base/process.h"
#include "tray/desktop.h"

namespace tray {

std::string RunningProgram() {
  auto path = base::ExecutablePath();
  return path ? *path : std::string();
}

base::Status OpenURL(const std::string& url) {
  return base::StartDetached("rundll32", {"url.dll,FileProtocolHandler", url});
}

}  // namespace tray
