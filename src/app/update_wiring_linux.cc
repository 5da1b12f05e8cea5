/*
 * Sets the Linux update steps: a starter built from the tool paths in the environment, and a step
 * that keeps the installed package for a rollback.
 */
#include "app/update_wiring.h"
#include "update/system_linux.h"

namespace app {

void SetPlatformSteps(update::Manager& m, const std::string& config_path,
                      const UpdaterBuild& build) {
  const update::Tools tools = update::Tools::FromEnv();
  m.Start = update::Starter(config_path, tools, build.Executable);
  m.KeepPackage = [tools](const std::string& target) {
    return update::KeepInstalledPackage(tools, target);
  };
}

}  // namespace app
