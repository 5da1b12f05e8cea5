// The guard command: carries out the update plan for a settings file.
#pragma once

#include <string>

namespace app {

// The guard command for a settings file: logs to standard output and to the
// daily logs beside the settings file, runs the guard with the Linux system,
// and returns the exit code (0 when it succeeded).
int RunGuard(const std::string& settings_path);

}  // namespace app
