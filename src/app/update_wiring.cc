/*
 * Builds the agent's update manager and hooks it into the hub client. NewUpdater returns null at
 * the first condition that turns updates off; otherwise it fills a manager whose Pause and Resume
 * call into the client. WireUpdater points the client's heartbeat fields, update messages and
 * hello callback at that manager. AttachUpdater does both in that order, and it must come after
 * OnHello is set because the hello hook wraps the callback already there.
 */
#include "app/update_wiring.h"

#include "base/version.h"
#include "update/files.h"
#include "update/offer.h"

namespace app {

std::shared_ptr<update::Manager> NewUpdater(const std::string& config_path,
                                            const std::string& server_url, bool console,
                                            hub::Client& client, const base::Logger& log,
                                            const UpdaterBuild& build) {
  if (console) return nullptr;
  if (build.Platform.empty() || build.Key.empty()) return nullptr;
  // A version at or above 9999.0.0, or one Newer cannot read, turns updates off; "9999.0.0-rc.1"
  // still passes because it is a pre-release below that.
  if (!base::Newer("9999.0.0", build.Version)) return nullptr;
  auto exe = build.Executable();
  if (!exe) {
    log.Warn("Automatic updates are off", {{"error", exe.error()}});
    return nullptr;
  }
  const std::string dir = update::UpdateDir(config_path);
  if (auto st = update::Folder::Prepare(dir); !st) {
    log.Warn("Automatic updates are off: the update folder cannot be protected",
             {{"error", st.error()}});
    return nullptr;
  }
  auto m = std::make_shared<update::Manager>();
  m->Dir = dir;
  m->Current = build.Version;
  m->Platform = build.Platform;
  m->Key = build.Key;
  m->URL = DownloadURL(server_url, build.Platform);
  // The agent and the desktop program it starts go back together.
  m->Programs = update::ReplaceablePrograms(*exe);
  // These lambdas hold the client by reference, so the client must outlive the manager.
  m->Pause = [&client] { return client.Pause(); };
  m->Resume = [&client] { client.Resume(); };
  SetPlatformSteps(*m, config_path, build);
  m->Log = log;
  return m;
}

void WireUpdater(const std::shared_ptr<update::Manager>& m, hub::Client& client) {
  client.OS = m->Platform;
  // Each hook holds the shared pointer, which keeps the manager alive as long as the client keeps
  // the hook.
  client.UpdateFailed = [m] { return m->Failed(); };
  client.OnUpdate = [m](const base::ContextPtr& ctx, const std::string& message) {
    // A message that is not an offer is dropped without a word.
    if (auto offer = update::DecodeOffer(message)) m->Consider(ctx, *offer);
  };
  // The earlier hello callback is captured by value at wiring time, so Healthy runs before it. A
  // callback set later replaces both.
  client.OnHello = [m, then = client.OnHello](const hub::Hello& h) {
    m->Healthy();
    if (then) then(h);
  };
}

void AttachUpdater(hub::Client& client, const std::string& config_path,
                   const std::string& server_url, bool console, const base::Logger& log) {
  if (auto m = NewUpdater(config_path, server_url, console, client, log)) WireUpdater(m, client);
}

}  // namespace app
