/*
 * Writes, reads and removes the startup-error file in a settings folder. WriteStartupError builds
 * the JSON object, creates the folder, replaces the file atomically and then sets its mode again
 * through MakeReadable. ReadStartupError turns whatever is on disk into one of the three known
 * codes or "". No state is kept between calls.
 */
#include "status/startup_error.h"

#include <chrono>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace status {

namespace bj = boost::json;

namespace {
constexpr base::Perm kFolderMode = base::kTraverseDir;
constexpr base::Perm kFileMode = base::kPublicFile;
}  // namespace

base::Status WriteStartupError(const std::string& settings_dir, std::string_view code) {
  bj::object o;
  o["code"] = code;
  o["at"] = base::FormatRFC3339(std::chrono::system_clock::now());
  auto data = base::json::Serialize(o);
  // A serialization failure stops here, before any folder or file is touched.
  if (!data) return base::Fail(data.error());

  if (auto st = base::MakeDirs(settings_dir, kFolderMode); !st) return st;
  std::string path = base::JoinPath(settings_dir, kStartupErrorFile);
  if (auto st = base::WriteFileAtomic(path, *data, kFileMode); !st) return st;
  // The mode is set once more after the write, and a failure there becomes this call's result even
  // though the file is already in place.
  return MakeReadable(path);
}

void ClearStartupError(const std::string& settings_dir) {
  std::string path = base::JoinPath(settings_dir, kStartupErrorFile);
  (void)base::RemoveFile(path);
}

std::string ReadStartupError(const std::string& settings_dir) {
  auto data = base::ReadFile(base::JoinPath(settings_dir, kStartupErrorFile));
  if (!data) return "";
  auto obj = base::json::ParseObject(*data);
  if (!obj) return "";
  std::string code;
  if (!base::json::Read(*obj, "code", code)) return "";
  // Example: a file holding {"code":"other"} passes the read above and comes back as start_failed.
  if (code == kStartFailed || code == kConfigDamaged || code == kConfigMissing) return code;
  return std::string(kStartFailed);
}

base::Status MakeReadable(const std::string& path) {
  if (auto st = base::SetPerm(path, kFileMode); !st) {
    return base::Fail(
        base::Error::FromErrno("cannot make " + path + " readable", st.error().Errno()));
  }
  return base::Ok();
}

}  // namespace status
