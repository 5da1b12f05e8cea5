// The agent's side of an update: it weighs an offer, downloads and checks
// the package, keeps the running program aside, waits until nothing is
// printing, writes the plan and starts the guard, which does the rest in a
// process of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "update/files.h"
#include "update/offer.h"
#include "update/system.h"

namespace update {

using Duration = std::chrono::nanoseconds;

inline constexpr int64_t kMaxAttempts = 3;
inline constexpr Duration kRetryAfter = std::chrono::hours(24);
inline constexpr uint64_t kMaxInstallerBytes = 200ull << 20;  // 209 715 200
inline constexpr Duration kIdleEvery = std::chrono::seconds(10);
inline constexpr Duration kIdleFor = std::chrono::minutes(30);
inline constexpr Duration kHandOverTimeout = std::chrono::minutes(10);
inline constexpr Duration kDownloadTimeout = std::chrono::minutes(10);

// One per agent process. Set the fields, then call Consider from any
// number of tasks: one offer is handled at a time, a second one arriving
// meanwhile is dropped. Healthy and Failed take no lock.
class Manager {
 public:
  std::string Dir;       // the update folder
  std::string Current;   // the running version
  std::string Platform;  // PlatformName(): "linux", "windows"
  std::string Key;       // the signing key, Base64
  std::string URL;       // the download page, ".../linux"
  // What an update replaces, kept aside first as "previous-<index>"; one
  // that is not installed is skipped. ReplaceablePrograms of the agent.
  std::vector<std::string> Programs;
  std::function<bool()> Pause;  // true once the hub client holds no unfinished job
  std::function<void()> Resume;
  StartFunc Start;  // starts the guard for the update folder
  // Writes the running version's package to the path given, so that a
  // rollback can install it again (KeepInstalledPackage on Linux). Unset:
  // no package is kept, and a rollback can only copy the programs back.
  std::function<base::Status(const std::string& target)> KeepPackage;
  base::Logger Log;
  Duration DownloadTimeout{};    // zero: 10 minutes for the whole download
  Duration IdleEvery{};          // zero: 10 s
  Duration IdleFor{};            // zero: 30 min
  Duration HandOver{};           // zero: 10 min
  std::function<SysTime()> Now;  // unset: the system clock

  // Decides on an offer and installs it when warranted. Failures are logged.
  void Consider(const base::ContextPtr& ctx, const Offer& offer);
  // Tells the guard that this version reached the app: "healthy" := Current.
  void Healthy();
  // The version in "failed" when it is newer than Current, else "".
  std::string Failed();

  // The steps, public for tests.
  base::Status Install(const base::ContextPtr& ctx, const Offer& offer, Attempts attempts);
  base::Status WaitIdle(const base::ContextPtr& ctx);
  // Downloads the offer to `name` in `dir` (through "<name>.part").
  base::Status Download(const base::ContextPtr& ctx, const Offer& offer, const Folder& dir,
                        const std::string& name);

 private:
  SysTime CurrentTime() const;

  base::Mutex mu_;
  bool busy_ GUARDED_BY(mu_) = false;
};

}  // namespace update
