// The running agent: builds every piece in a fixed order, wires the hub
// client's hooks to the status board, the error reporter, the connection
// check and the printing engine, serves the status and API sockets, and runs
// the hub client until the run context ends.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace app {

// Runs the agent with the settings file at `config_path` (absolute). With
// `console` on, log lines also go to standard output. Returns success after
// a normal stop (the context ended), the repair error (tagged
// appapi::kRepaired) after pairing again from the settings window, and the
// failure otherwise.
base::Status runAgent(const base::ContextPtr& ctx, const std::string& config_path, bool console);

}  // namespace app
