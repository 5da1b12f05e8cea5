// What the update needs from the operating system: starting the guard
// outside the service, running the installer, stopping and starting the
// service, and bringing the tray back afterwards. The platform's own forms
// (and their seams for tests) are in system_linux.h and system_windows.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "update/files.h"

namespace update {

// The operations the guard uses.
class System {
 public:
  virtual ~System() = default;
  // Starts the tray again for the agent among `programs` and removes the
  // guard's own start-up entry. Failures are ignored.
  virtual void Finished(const std::vector<std::string>& programs) = 0;
  // Runs the installer `installer` of the update folder `dir` and waits for
  // it; its output goes to "install.log" in `dir`.
  virtual base::Status RunInstaller(const base::ContextPtr& ctx, const Folder& dir,
                                    const std::string& installer) = 0;
  virtual base::Status StartService() = 0;
  virtual base::Status StopService() = 0;
  // Whether a package manager keeps records of the installed programs, so
  // that a rollback should install the kept package again rather than copy
  // the programs back behind its back.
  virtual bool KeepsPackages() const { return false; }
};

// Starts the guard for the update folder given.
using StartFunc = std::function<base::Status(const std::string& dir)>;

// This platform's name: part of the signed message, of the installer's
// download address and the hub's "os" ("linux", "windows").
std::string_view PlatformName();

// Where the installed agent lies: the program, with its companions
// (ReplaceablePrograms), that a plan may name for replacement.
std::string AgentProgram();

// The platform's operations for the guard, with its outside programs at
// their usual places.
std::unique_ptr<System> NewSystem();

}  // namespace update
