// Error reports: ERROR log records and crashes, scrubbed of the merchant's
// data and limited to one report per message and hour, sent to the
// error-report service.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "errreport/client.h"
#include "errreport/event.h"

namespace errreport {

// The least time between two reports of the same message.
inline constexpr std::chrono::hours kRepeatEvery{1};
// How long Flush waits for events still being sent.
inline constexpr std::chrono::seconds kFlushTimeout{2};

// "error reporting is off: set sentryDsn in the agent settings file"
inline const base::ErrorTag kErrDisabled{
    "error reporting is off: set sentryDsn in the agent settings file"};
base::Error ErrDisabled();

// Whether a record attribute may reach a report.
bool AllowedAttr(std::string_view key);

// A handle on one reporter, cheap to copy (copies share the reporter). A
// default-made handle is "no reporter": every operation then does nothing,
// so callers never test for it. All operations are safe from several
// threads.
class Reporter {
 public:
  using SendFunc = std::function<void(Event)>;
  using Clock = std::function<base::SysTime()>;

  // No reporter.
  Reporter() = default;
  // A reporter that hands each event to `send`; `now` empty means the
  // system clock. Flush has nothing to wait for.
  Reporter(SendFunc send, Clock now = {});

  struct Options {
    std::string DSN;
    std::string Environment;         // "" means "production"
    std::string Version;             // the agent's version
    errreport::Transport Transport;  // empty: HTTP(S)
    Clock Now;                       // empty: the system clock
    size_t QueueCapacity = 30;
  };
  // An empty DSN gives no reporter and no error. Otherwise starts the report
  // client with release "velpadro-agent@<version>" and ScrubEvent as its
  // filter; failure: "cannot start error reporting (sentryDsn): <cause>".
  static base::Result<Reporter> Init(std::string_view dsn, std::string_view environment,
                                     std::string_view version);
  static base::Result<Reporter> Init(Options opts);

  explicit operator bool() const { return state_ != nullptr; }

  // Sets a tag on every later event.
  void SetTag(const std::string& key, const std::string& value) const;

  // Builds and sends one event unless the same message was sent less than
  // kRepeatEvery ago. Of `attrs`, only the allowed keys are kept: "shop" and
  // "device" become tags as they are, the others entries of the "velpadro"
  // context, scrubbed.
  void Capture(std::string_view level, const std::string& message,
               const std::map<std::string, std::string>& attrs) const;

  // Reports the crash `crash` (nothing when null) as the "fatal" event "The
  // agent crashed" with its text as "error", then flushes. The caller lets
  // the crash go on (rethrows).
  void Recover(std::exception_ptr crash) const;

  // Waits up to `timeout` for events still being sent; true when none is
  // left (and always with no reporter).
  bool Flush(std::chrono::milliseconds timeout = kFlushTimeout) const;

  // The error of the last report that could not be posted, if any.
  std::optional<base::Error> LastFailure() const;

 private:
  struct State {
    SendFunc Send;
    Clock Now;
    std::shared_ptr<errreport::Client> Client;
    std::mutex Mu;
    std::map<std::string, base::SysTime, std::less<>> LastSent;
    std::map<std::string, std::string> Tags;
  };
  std::shared_ptr<State> state_;
};

// The text of an exception in flight: what() of a std::exception, the
// message of a base::Error, a thrown text as it is, else "unknown exception".
std::string CrashText(std::exception_ptr crash);

}  // namespace errreport
