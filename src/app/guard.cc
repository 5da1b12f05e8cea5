/*
 * Runs the update guard once for a settings file and turns its status into exit code 0 or 1. It
 * logs to standard output and to daily logs in a "logs" folder beside the settings file.
 */
#include "app/guard.h"

#include <chrono>
#include <cstdlib>

#include "base/files.h"
#include "base/log.h"
#include "logfile/writer.h"
#include "update/guard.h"

namespace app {

int RunGuard(const std::string& settings_path) {
  auto writer =
      std::make_shared<logfile::Writer>(base::JoinPath(base::DirName(settings_path), "logs"));
  base::Logger log(std::make_shared<base::TextHandler>(std::vector<std::shared_ptr<base::Sink>>{
      std::make_shared<base::StdStreamSink>(base::StdStream::kOut), writer}));
  auto sys = update::NewSystem();
  update::Guard g{.Dir = update::UpdateDir(settings_path), .Sys = sys.get(), .Log = log};
  // A test hook: the system tests shorten the wait for the new version.
  if (const char* v = std::getenv("VELPADRO_UPDATE_HEALTH_SECONDS"); v != nullptr) {
    // A value that does not parse gives 0 from strtoll, and neither that nor a negative value
    // replaces the guard's own wait.
    if (int64_t s = std::strtoll(v, nullptr, 10); s > 0) g.Within = std::chrono::seconds(s);
  }
  auto st = g.Run(base::Context::Background());
  int code = 0;
  if (!st) {
    log.Error("The update guard failed", {{"error", st.error()}});
    code = 1;
  }
  (void)writer->Close();
  return code;
}

}  // namespace app
