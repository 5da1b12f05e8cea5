/*
 * Carries out the update plan left in the update folder. The folder is opened once; the plan is
 * read, decoded and checked, and the installer is verified and run. The guard then waits for the
 * new version's health note and, if it never comes, rolls back through Rollback. Every path after
 * the plan is read ends in Done, which removes the plan, so the next run finds none and ends at
 * once.
 */
#include "update/guard.h"

#include "base/files.h"
#include "base/text.h"

namespace update {
namespace {

// All failures in one error, each on a line of its own; success when none.
base::Status Joined(const std::vector<std::string>& failures) {
  // Example: failures {"a", "b"} give one error whose message is "a\nb".
  if (failures.empty()) return base::Ok();
  std::string joined;
  for (const auto& f : failures) {
    if (!joined.empty()) joined += "\n";
    joined += f;
  }
  return base::Fail(base::Error(std::move(joined)));
}

}  // namespace

base::Status Guard::Run(const base::ContextPtr& ctx) {
  auto opened = Folder::Open(Dir);
  if (!opened) {
    // A missing folder or plan means nothing was planned; Finished still runs, with no programs.
    if (opened.error().IsNotExist()) {
      Sys->Finished({});
      return base::Ok();
    }
    return base::Fail(opened.error());
  }
  const Folder& dir = *opened;
  auto text = dir.Read(kPlanFile);
  if (!text) {
    if (text.error().IsNotExist()) {
      Sys->Finished({});
      return base::Ok();
    }
    return base::Fail(text.error());
  }
  auto decoded = DecodePlan(*text);
  if (!decoded) {
    // Until CheckPlan passes, no program path in the plan is trusted, so Done gets an empty list.
    return Done(dir, {}, base::Fail(base::Error::Wrap("unreadable update plan", decoded.error())));
  }
  Plan plan = std::move(*decoded);
  if (auto st = CheckPlan(plan, Dir, Program); !st) {
    return Done(dir, {}, base::Fail(base::Error::Wrap("unusable update plan", st.error())));
  }
  std::vector<std::string> programs;
  for (const auto& b : plan.Backups) programs.push_back(b.Path);

  if (!plan.Installing) {
    // CheckPlan made sure the installer lies in the folder.
    const std::string installer = base::BaseName(plan.Installer);
    // Only a run that has not yet started installing reaches this check; a resumed run skips the
    // installer entirely.
    if (auto st = dir.CheckFile(installer, plan.SHA256); !st) return Done(dir, programs, st);
    // A note holding this same version from before would otherwise end the wait before the
    // installer has run.
    dir.Remove(kHealthyFile);
    plan.Installing = true;
    // Saved before the installer runs, so a guard restarted during the health wait neither checks
    // nor installs again.
    if (auto st = WriteJSON(dir, kPlanFile, ToJSON(plan)); !st) return Done(dir, programs, st);
    if (auto st = dir.Write(kInstallingFile, "", 0600); !st) return Done(dir, programs, st);
    // An installer failure is only logged: the health wait decides whether to roll back.
    if (auto st = Sys->RunInstaller(ctx, dir, installer); !st) {
      Log.Error("The installer failed", {{"version", plan.Version}, {"error", st.error()}});
    }
  }

  if (WaitHealthy(ctx, dir, plan.Version)) {
    Log.Info("Updated", {{"from", plan.From}, {"to", plan.Version}});
    dir.Remove(kFailedFile);
    return Done(dir, programs, base::Ok());
  }
  Log.Error("The new version did not reach the app; putting the previous one back",
            {{"version", plan.Version}, {"previous", plan.From}});
  return Done(dir, programs, Rollback(ctx, dir, plan));
}

bool Guard::WaitHealthy(const base::ContextPtr& ctx, const Folder& dir,
                        const std::string& version) {
  // The note is read before the deadline is tested, so even a 1ms window reads it once.
  const auto within = Within.count() != 0 ? Within : kHealthyWithin;
  const auto every = Every.count() != 0 ? Every : kHealthEvery;
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (auto got = dir.Read(kHealthyFile); got && *got == version) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A false Sleep ends the wait as unhealthy.
    if (!ctx->Sleep(every)) return false;
  }
}

base::Status Guard::Rollback(const base::ContextPtr& ctx, const Folder& dir, const Plan& plan) {
  if (auto st = dir.Write(kFailedFile, plan.Version, 0600); !st) {
    Log.Error("The failed update cannot be noted", {{"error", st.error()}});
  }
  if (auto st = Sys->StopService(); !st) {
    Log.Warn("The service did not stop cleanly", {{"error", st.error()}});
  }
  std::vector<std::string> failures;
  if (ReinstallKept(ctx, dir, plan)) {
    if (auto st = Sys->StartService(); !st) failures.push_back(st.error().Message());
    return Joined(failures);
  }
  // A failed copy does not stop the others; each adds one line naming its program.
  for (const auto& b : plan.Backups) {
    // A copy outside the folder was refused by CheckPlan.
    if (auto st = dir.CopyOut(base::BaseName(b.Copy), b.Path); !st) {
      failures.push_back(fmt::format("cannot put {} back: {}", b.Path, st.error().Message()));
    }
  }
  if (auto st = Sys->StartService(); !st) failures.push_back(st.error().Message());
  return Joined(failures);
}

bool Guard::ReinstallKept(const base::ContextPtr& ctx, const Folder& dir, const Plan& plan) {
  // Both branches return false; where packages are kept, a warning is logged before copying back.
  if (plan.KeptInstaller.empty()) {
    // Where no package manager keeps records, copying back is the way.
    if (!Sys->KeepsPackages()) return false;
    Log.Warn(
        "No package of the previous version was kept; copying its programs back as a last "
        "resort, behind dpkg's back",
        {{"version", plan.From}});
    return false;
  }
  // CheckPlan made sure the kept package lies in the folder.
  const std::string kept = base::BaseName(plan.KeptInstaller);
  base::Status st = dir.CheckFile(kept, plan.KeptSHA256);
  // The kept package runs only when its hash matches the plan.
  if (st) st = Sys->RunInstaller(ctx, dir, kept);
  if (!st) {
    Log.Error(
        "The previous version's package could not be installed again; copying its programs "
        "back as a last resort: dpkg's records may not match the programs on disk",
        {{"version", plan.From}, {"error", st.error()}});
    return false;
  }
  Log.Info("The previous version is installed again", {{"version", plan.From}});
  return true;
}

base::Status Guard::Done(const Folder& dir, const std::vector<std::string>& programs,
                         base::Status result) {
  // Runs on refusals and rollbacks alike, so the prefixed installer files and copies do not
  // outlive a run.
  dir.Remove(kInstallingFile);
  dir.Remove(kPlanFile);
  dir.RemoveByPrefix({kInstallerPrefix, kBackupPrefix});
  Sys->Finished(programs);
  return result;
}

}  // namespace update
