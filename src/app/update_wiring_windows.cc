#include "app/update_wiring.h"
#include "update/system_windows.h"

namespace app {

// No package is kept on Windows: a rollback copies back the programs the
// update set aside.
void SetPlatformSteps(update::Manager& m, const std::string& config_path,
                      const UpdaterBuild& build) {
  m.Start = update::Starter(config_path, build.Executable);
}

}  // namespace app
