/*
 * Carries out the agent's side of an update. Consider lets one offer through at a time via busy_,
 * drops offers that are not newer than Current, and verifies the signature. It then checks the
 * recorded attempts to cap retries before calling Install. Install prepares the folder, downloads
 * into it, and copies the present programs (and, when KeepPackage is set, the installed package)
 * aside. It then waits for printing to pause, records the attempt and the plan, starts the guard,
 * and waits for the service to be stopped. Healthy and Failed exchange notes with the guard
 * through files in Dir.
 */
#include "update/manager.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "base/crypto.h"
#include "base/files.h"
#include "base/scope.h"
#include "base/text.h"
#include "base/version.h"
#include "net/http.h"
#include "net/statuscodes.h"

namespace update {

// Now lets tests fix the clock; unset, the system clock is used.
SysTime Manager::CurrentTime() const { return Now ? Now() : std::chrono::system_clock::now(); }

void Manager::Consider(const base::ContextPtr& ctx, const Offer& offer) {
  {
    // The lock covers only the flag test-and-set; download and waiting run unlocked, and a
    // concurrent caller sees busy_ and returns.
    base::MutexLock lock(mu_);
    if (busy_) return;
    busy_ = true;
  }
  // Clears busy_ on every return path, early refusals included.
  base::ScopeExit clear([this] {
    base::MutexLock lock(mu_);
    busy_ = false;
  });

  // For example, Current "1.2.0-rc.2" and offer "1.2.0" pass, since a release is newer than its
  // candidate.
  if (!base::Newer(offer.Version, Current)) return;
  if (auto st = Verify(Key, Platform, offer); !st) {
    Log.Error("Update refused", {{"version", offer.Version}, {"error", st.error()}});
    return;
  }
  Attempts attempts;
  // A missing or unopenable folder leaves attempts empty, so the offer is tried.
  if (auto dir = Folder::Open(Dir)) attempts = ReadAttempts(*dir);
  if (auto it = attempts.find(offer.Version); it != attempts.end()) {
    const Attempt& a = it->second;
    // With kMaxAttempts 3, a count of 3 or more stops the version for good. A count of 1 or 2
    // waits kRetryAfter (24 h) from Last: last try one hour ago skips, 25 hours ago tries again.
    if (a.Count >= kMaxAttempts) return;
    if (a.Count >= 1 && CurrentTime() - a.Last < kRetryAfter) return;
  }
  // Once the context is done, a failure is not logged.
  if (auto st = Install(ctx, offer, std::move(attempts)); !st && !ctx->Done()) {
    Log.Error("The update could not be installed; printing goes on with this version",
              {{"version", offer.Version}, {"error", st.error()}});
  }
}

void Manager::Healthy() {
  auto dir = Folder::Open(Dir);
  // Written with mode 0600; when the folder cannot be opened, its error ends up in the same
  // warning.
  if (auto st = dir ? dir->Write(kHealthyFile, Current, 0600) : base::Fail(dir.error()); !st) {
    Log.Warn("The update guard cannot be told that this version works", {{"error", st.error()}});
  }
}

std::string Manager::Failed() {
  auto dir = Folder::Open(Dir);
  if (!dir) return "";
  auto text = dir->Read(kFailedFile);
  if (!text) return "";
  std::string version(base::TrimSpace(*text));
  // Whitespace is trimmed first, so "1.3.0\n" reads as 1.3.0. The note counts only while newer:
  // with Current 1.3.0, a failed 1.3.0 yields "".
  return base::Newer(version, Current) ? version : "";
}

base::Status Manager::Download(const base::ContextPtr& ctx, const Offer& offer, const Folder& dir,
                               const std::string& name) {
  // The download goes to "<name>.part" and becomes `name` only whole,
  // checked and synced.
  const base::Error not_signed("the downloaded file is not the signed one");
  net::HttpRequest req;
  req.URL = URL + "?version=" + offer.Version;
  net::HttpOptions opts;
  opts.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      DownloadTimeout.count() != 0 ? DownloadTimeout : kDownloadTimeout);
  return dir.Replace(name, name + ".part", 0700, [&](const Folder::PieceWriter& write) {
    base::Sha256 sum;
    uint64_t got = 0;
    std::optional<base::Error> refused;  // the body was refused here, not by the transport
    auto res = net::HttpStream(ctx, req, opts, [&](std::string_view piece) -> base::Status {
      // got counts every byte received, so exactly kMaxInstallerBytes passes and one byte more is
      // refused.
      got += piece.size();
      // More than the limit is refused as soon as it is seen; the rest is
      // never read.
      if (got > kMaxInstallerBytes) {
        // An oversized body is reported with the same error as a digest mismatch.
        refused = not_signed;
      } else if (auto st = write(piece); !st) {
        refused = base::Error::Wrap("cannot download the update", st.error());
      } else {
        sum.Update(piece);
        return base::Ok();
      }
      // Returning a failure from the piece callback ends the stream.
      return base::Fail(*refused);
    });
    // Checked before res, so the callback's own error wins over the transport error that its abort
    // causes.
    if (refused) return base::Status(base::Fail(*refused));
    if (!res)
      return base::Status(base::Fail(base::Error::Wrap("cannot download the update", res.error())));
    if (res->Status != net::kStatusOK)
      return base::Status(base::Failf("cannot download the update: HTTP {}", res->Status));
    if (sum.HexDigest() != offer.SHA256) return base::Status(base::Fail(not_signed));
    return base::Status(base::Ok());
  });
}

base::Status Manager::WaitIdle(const base::ContextPtr& ctx) {
  // Zero settings fall back to the defaults; with 10 s and 30 min, Pause is polled about 180 times
  // before giving up.
  const Duration every = IdleEvery.count() != 0 ? IdleEvery : kIdleEvery;
  const Duration idle_for = IdleFor.count() != 0 ? IdleFor : kIdleFor;
  const SysTime deadline = CurrentTime() + idle_for;
  for (;;) {
    if (Pause()) return base::Ok();
    if (CurrentTime() >= deadline)
      return base::Failf("still printing; tried again at the next offer");
    // Sleep returns false once the context is cancelled, and the context's error is returned.
    if (!ctx->Sleep(every)) return base::Fail(*ctx->Err());
  }
}

// attempts arrives by value from Consider; it is updated here and written back.
base::Status Manager::Install(const base::ContextPtr& ctx, const Offer& offer, Attempts attempts) {
  auto opened = Folder::Prepare(Dir);
  if (!opened) return base::Fail(opened.error());
  const Folder& dir = *opened;
  const std::string installer = InstallerName(offer.Version);
  // A download failure returns before the attempt is counted, so it never uses up a try.
  if (auto st = Download(ctx, offer, dir, installer); !st) return st;

  Plan plan{.Version = offer.Version,
            .From = Current,
            .Installer = dir.PathOf(installer),
            .SHA256 = offer.SHA256,
            .Installing = false};
  for (size_t i = 0; i < Programs.size(); i++) {
    std::error_code missing;
    // Only a program known to be absent is skipped; when existence cannot be decided, the copy is
    // still tried and its result decides.
    if (!std::filesystem::exists(Programs[i], missing) && !missing) continue;
    // Backups are named by index, e.g. Programs[1] becomes "previous-1".
    const std::string copy = std::string(kBackupPrefix) + std::to_string(i);
    if (auto st = dir.CopyIn(Programs[i], copy); !st) {
      return base::Fail(base::Error::Wrap("cannot keep the current program aside", st.error()));
    }
    plan.Backups.push_back({.Path = Programs[i], .Copy = dir.PathOf(copy)});
  }
  // With nothing kept aside there is nothing to roll back to, so no update starts.
  if (plan.Backups.empty()) return base::Failf("no installed program found to keep aside");
  if (KeepPackage) {
    // Written through the folder's open handle, as every file in it.
    base::Result<std::string> digest = base::Fail(base::Error("not kept"));
    if (auto st = KeepPackage(dir.HandlePath(kKeptPackageFile)); !st) {
      digest = base::Fail(st.error());
    } else {
      // The digest of the file as written is stored in the plan beside its path.
      digest = dir.Digest(kKeptPackageFile);
    }
    if (!digest) {
      return base::Fail(base::Error::Wrap("cannot keep the current package aside", digest.error()));
    }
    plan.KeptInstaller = dir.PathOf(kKeptPackageFile);
    plan.KeptSHA256 = *digest;
  }

  // Waiting comes before the attempt is recorded, so a wait that times out does not count as a
  // try.
  if (auto st = WaitIdle(ctx); !st) return st;
  bool handed_over = false;
  // Once WaitIdle succeeded the hub client is paused, so every later failure must call Resume;
  // after a hand-over it is left paused.
  base::ScopeExit resume([&] {
    if (!handed_over) Resume();
  });

  // The attempt is counted and saved before the plan and Start, so an install that never returns
  // still counts.
  Attempt& a = attempts[offer.Version];
  a.Count++;
  a.Last = CurrentTime();
  if (auto st = WriteJSON(dir, kAttemptsFile, ToJSON(attempts)); !st) return st;
  if (auto st = WriteJSON(dir, kPlanFile, ToJSON(plan)); !st) return st;
  Log.Info("Installing the update", {{"from", Current}, {"to", offer.Version}});
  if (auto st = Start(Dir); !st) {
    return base::Fail(base::Error::Wrap("cannot start the installer", st.error()));
  }
  const Duration wait = HandOver.count() != 0 ? HandOver : kHandOverTimeout;
  // Sleep returning true means the whole wait passed without the context ending; a cancelled
  // context is taken as the service stopping.
  if (ctx->Sleep(wait)) return base::Failf("the installer did not stop the service");
  handed_over = true;  // the service is stopping: the agent ends here
  return base::Ok();
}

}  // namespace update
