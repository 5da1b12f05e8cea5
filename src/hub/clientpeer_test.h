// Test access to the hub client's inner steps and job memory.
#pragma once

#include <string>
#include <vector>

#include "base/files.h"
#include "hub/client.h"

namespace hub {

class ClientPeer {
 public:
  explicit ClientPeer(Client& c) : c_(c) {}

  // The pending file of a job under the client's StateDir.
  std::string PdfPath(const std::string& id) const {
    return base::JoinPath(base::JoinPath(c_.StateDir, kPendingDirName), PdfName(id));
  }
  // Loads the job memory as Run does first.
  base::Result<std::vector<PendingJob>> Load() {
    c_.store_.Init(c_.StateDir, c_.Log);
    return c_.store_.Load();
  }
  JobStore& Store() { return c_.store_; }
  bool Seen(const std::string& id) const { return c_.store_.Known(id); }
  std::vector<Report> Reports() const {
    std::vector<Report> out;
    for (auto& s : c_.store_.Reports()) out.push_back(s.Report);
    return out;
  }
  std::vector<Report> ReportsToResend() const {
    return c_.store_.ReportsToResend(std::chrono::hours(1));
  }
  Heartbeat MakeHeartbeat() const { return c_.MakeHeartbeat(); }
  void CheckWatched(const base::ContextPtr& ctx) { c_.CheckWatched(ctx); }

 private:
  Client& c_;
};

}  // namespace hub
