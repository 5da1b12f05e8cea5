// The tray's polling: one look at the service and, now and then, at the
// documents assigned to this computer, boiled down to a state and the
// notifier's verdict. Portable; the desktop shell runs it on a task of its
// own and hands each result to its main thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "appapi/client.h"
#include "base/context.h"
#include "base/log.h"
#include "status/snapshot.h"
#include "tray/state.h"

namespace tray {

inline constexpr std::chrono::seconds kStatusEvery{5};
inline constexpr std::chrono::minutes kDocumentsEvery{3};
inline constexpr std::chrono::seconds kDocumentsLimit{20};

struct Options {
  std::string Lang = "en";
  // The service's snapshot; none when the service does not answer.
  std::function<std::optional<status::Snapshot>()> ReadStatus;
  // The documents assigned to this computer, through the service.
  std::function<appapi::Result<std::vector<appapi::Document>>(const base::ContextPtr&)> Documents;
  // Opens the settings window, on a tab when the name is not empty.
  std::function<base::Status(const std::string& tab)> OpenSettings;
  // Opens a web address in the user's browser.
  std::function<base::Status(const std::string& url)> OpenURL;
  std::string HelpURL;
  base::Logger Log;

  // The pause between two polls.
  std::chrono::milliseconds StatusEvery = kStatusEvery;
  // The notifier's clock; the steady clock when unset.
  std::function<Notifier::Time()> Now;
};

// One poll's outcome.
struct Check {
  State St;
  bool Notify = false;
  bool Recovered = false;
};

class Monitor {
 public:
  explicit Monitor(Options opts) : opts_(std::move(opts)) {}

  // Reads the snapshot, the documents when due (connected, and the previous
  // poll was not, none were read yet, or the last read is kDocumentsEvery
  // old), evaluates and updates the notifier. A failed documents read keeps
  // the last list and logs its code.
  Check Run(const base::ContextPtr& ctx, Notifier::Time now);

 private:
  Options opts_;
  std::vector<appapi::Document> docs_;
  std::optional<Notifier::Time> docs_at_;
  bool connected_ = false;
  Notifier notifier_;
};

}  // namespace tray
