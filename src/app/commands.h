// The roles of this build, wired to the code that carries them out.
#pragma once

#include "app/cmdline.h"

namespace app {

// DefaultCommands() with every role this build carries filled in: the
// running agent, pair, check-pairing, settings, tray, install, uninstall, guard and
// report-test.
Commands AgentCommands();

}  // namespace app
