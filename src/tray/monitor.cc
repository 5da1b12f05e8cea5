/*
 * Runs one Monitor poll: reads the snapshot, refreshes the cached documents when due, then
 * evaluates the state and asks the notifier for its verdict. docs_, docs_at_ and connected_ carry
 * across calls.
 */
#include "tray/monitor.h"

namespace tray {

Check Monitor::Run(const base::ContextPtr& ctx, Notifier::Time now) {
  std::optional<status::Snapshot> snap;
  if (opts_.ReadStatus) snap = opts_.ReadStatus();
  const bool connected = snap && snap->Connected;
  // A previous poll that was not connected makes this one due, so a reconnect reads at once.
  const bool due = !connected_ || !docs_at_ || now - *docs_at_ >= kDocumentsEvery;
  if (connected && due && opts_.Documents) {
    auto read_ctx = ctx->WithTimeout(kDocumentsLimit);
    auto docs = opts_.Documents(read_ctx);
    read_ctx->Cancel();
    if (docs) {
      docs_ = std::move(*docs);
      docs_at_ = now;
    } else {
      std::string code = docs.error().Code.empty() ? "network" : docs.error().Code;
      opts_.Log.Warn("The icon could not read this computer's documents", {{"code", code}});
    }
  }
  connected_ = connected;
  Check c;
  c.St = Evaluate(snap, docs_);
  auto out = notifier_.Update(c.St, now);
  c.Notify = out.Notify;
  c.Recovered = out.Recovered;
  return c;
}

}  // namespace tray
