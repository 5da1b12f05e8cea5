// The update guard: a process of its own, started outside the service (by a
// systemd unit, by a scheduled task), that carries out the plan the agent
// left in the update folder. It checks and runs the installer, waits for the
// new version to reach the app, and puts the previous programs back when it
// does not.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "update/files.h"
#include "update/system.h"

namespace update {

inline constexpr std::chrono::nanoseconds kHealthyWithin = std::chrono::minutes(5);
inline constexpr std::chrono::nanoseconds kHealthEvery = std::chrono::seconds(5);

struct Guard {
  std::string Dir;  // the update folder
  System* Sys = nullptr;
  base::Logger Log;
  // The agent a plan may name for replacement, with its desktop program
  // (ReplaceablePrograms): the guard runs as root, so a tampered plan must
  // not make it copy anything else.
  std::string Program = AgentProgram();
  std::chrono::nanoseconds Within{};  // zero: 5 minutes
  std::chrono::nanoseconds Every{};   // zero: 5 seconds

  // Carries out "plan.json". A missing plan (or update folder) is a normal
  // end. The folder is opened once (Folder::Open: a link, a folder of
  // another user or one others can write is refused) and every file after
  // is reached through that handle.
  base::Status Run(const base::ContextPtr& ctx);
  // Whether "healthy" in `dir` holds exactly `version` before Within has
  // passed.
  bool WaitHealthy(const base::ContextPtr& ctx, const Folder& dir, const std::string& version);
  // Notes the failed version, stops the service, puts every copy back and
  // starts the service; every failure is collected, one per line.
  base::Status Rollback(const base::ContextPtr& ctx, const Folder& dir, const Plan& plan);
  // Checks the kept package and installs it again; false (logged) when
  // there is none or it failed, and the programs must be copied back.
  bool ReinstallKept(const base::ContextPtr& ctx, const Folder& dir, const Plan& plan);
  // Cleans the folder, calls Finished and returns `result`.
  base::Status Done(const Folder& dir, const std::vector<std::string>& programs,
                    base::Status result);
};

}  // namespace update
