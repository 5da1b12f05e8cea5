#include "update/guard.h"

#include <unistd.h>

#include "base/files.h"
#include "base/text.h"
#include "logfile/writer.h"

namespace update {

base::Status Guard::Run(const base::ContextPtr& ctx) {
  const std::string plan_path = base::JoinPath(Dir, kPlanFile);
  auto text = ReadNoFollow(plan_path);
  if (!text) {
    if (text.error().IsNotExist()) {
      Sys->Finished({});
      return base::Ok();
    }
    return base::Fail(text.error());
  }
  auto decoded = DecodePlan(*text);
  if (!decoded) {
    return Done({}, base::Fail(base::Error::Wrap("unreadable update plan", decoded.error())));
  }
  Plan plan = std::move(*decoded);
  if (auto st = CheckPlan(plan, Dir, Program); !st) {
    return Done({}, base::Fail(base::Error::Wrap("unusable update plan", st.error())));
  }
  std::vector<std::string> programs;
  for (const auto& b : plan.Backups) programs.push_back(b.Path);

  if (!plan.Installing) {
    if (auto st = CheckFile(plan.Installer, plan.SHA256); !st) return Done(programs, st);
    ::unlink(base::JoinPath(Dir, kHealthyFile).c_str());
    plan.Installing = true;
    if (auto st = WriteJSON(plan_path, ToJSON(plan)); !st) return Done(programs, st);
    if (auto st = WriteReplacing(base::JoinPath(Dir, kInstallingFile), "", 0600); !st)
      return Done(programs, st);
    if (auto st = Sys->RunInstaller(ctx, plan.Installer, Dir); !st) {
      Log.Error("The installer failed", {{"version", plan.Version}, {"error", st.error()}});
    }
  }

  if (WaitHealthy(ctx, plan.Version)) {
    Log.Info("Updated", {{"from", plan.From}, {"to", plan.Version}});
    ::unlink(base::JoinPath(Dir, kFailedFile).c_str());
    return Done(programs, base::Ok());
  }
  Log.Error("The new version did not reach the app; putting the previous one back",
            {{"version", plan.Version}, {"previous", plan.From}});
  return Done(programs, Rollback(plan));
}

bool Guard::WaitHealthy(const base::ContextPtr& ctx, const std::string& version) {
  const auto within = Within.count() != 0 ? Within : kHealthyWithin;
  const auto every = Every.count() != 0 ? Every : kHealthEvery;
  const auto deadline = std::chrono::steady_clock::now() + within;
  const std::string path = base::JoinPath(Dir, kHealthyFile);
  for (;;) {
    if (auto got = ReadNoFollow(path); got && *got == version) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!ctx->Sleep(every)) return false;
  }
}

base::Status Guard::Rollback(const Plan& plan) {
  if (auto st = WriteReplacing(base::JoinPath(Dir, kFailedFile), plan.Version, 0600); !st) {
    Log.Error("The failed update cannot be noted", {{"error", st.error()}});
  }
  if (auto st = Sys->StopService(); !st) {
    Log.Warn("The service did not stop cleanly", {{"error", st.error()}});
  }
  std::vector<std::string> failures;
  for (const auto& b : plan.Backups) {
    if (auto st = CopyFile(b.Copy, b.Path); !st) {
      failures.push_back(fmt::format("cannot put {} back: {}", b.Path, st.error().Message()));
    }
  }
  if (auto st = Sys->StartService(); !st) failures.push_back(st.error().Message());
  if (failures.empty()) return base::Ok();
  std::string joined;
  for (const auto& f : failures) {
    if (!joined.empty()) joined += "\n";
    joined += f;
  }
  return base::Fail(base::Error(std::move(joined)));
}

base::Status Guard::Done(const std::vector<std::string>& programs, base::Status result) {
  ::unlink(base::JoinPath(Dir, kInstallingFile).c_str());
  ::unlink(base::JoinPath(Dir, kPlanFile).c_str());
  RemoveByPrefix(Dir, {kInstallerPrefix, kBackupPrefix});
  Sys->Finished(programs);
  return result;
}

int RunGuard(const std::string& settings_path) {
  auto writer =
      std::make_shared<logfile::Writer>(base::JoinPath(base::DirName(settings_path), "logs"));
  base::Logger log(std::make_shared<base::TextHandler>(std::vector<std::shared_ptr<base::Sink>>{
      std::make_shared<base::StdStreamSink>(base::StdStream::kOut), writer}));
  LinuxSystem sys(Tools::FromEnv());
  Guard g{.Dir = UpdateDir(settings_path), .Sys = &sys, .Log = log};
  auto st = g.Run(base::Context::Background());
  int code = 0;
  if (!st) {
    log.Error("The update guard failed", {{"error", st.error()}});
    code = 1;
  }
  (void)writer->Close();
  return code;
}

}  // namespace update
