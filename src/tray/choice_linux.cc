/*
 * Reads and writes the Linux notification choice file. Reading falls back to on at every failure,
 * and writing replaces the whole file.
 */
#include <boost/json.hpp>

#include "base/files.h"
#include "tray/choice.h"

namespace tray {

bool NotificationsOn(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return true;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*data, ec);
  // Valid JSON that is not an object, such as null or [false], also leaves notifications on.
  if (ec || !v.is_object()) return true;
  const auto* on = v.as_object().if_contains("notifications");
  if (!on || !on->is_bool()) return true;
  return on->as_bool();
}

base::Status SetNotifications(const std::string& path, bool on) {
  if (auto st = base::MakeDirs(base::DirName(path), 0700); !st) return st;
  boost::json::object o;
  o["notifications"] = on;
  return base::WriteFileAtomic(path, boost::json::serialize(o) + "\n", 0600);
}

}  // namespace tray
