#include "base/process.h"
#include "settingsui/run.h"

namespace settingsui {

base::Status OpenURL(const std::string& address) {
  // Only web addresses: a page must not make this process open files or
  // other programs' schemes.
  if (!address.starts_with("https://") && !address.starts_with("http://"))
    return base::Fail(base::Error("not a web address"));
  return base::StartDetached("xdg-open", {address});
}

base::Status OpenFile(const std::string& path) {
  if (!path.starts_with("/")) return base::Fail(base::Error("not an absolute path"));
  return base::StartDetached("xdg-open", {"file://" + path});
}

}  // namespace settingsui
