// The tray's view of the agent: one state boiled down from the service's
// snapshot and the documents assigned to this computer, the words that show
// it, and the memory that decides when a state deserves a notification.
// Pure logic: no desktop call, no clock of its own.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appapi/client.h"
#include "status/snapshot.h"

namespace tray {

enum Level : int { kLevelOk = 0, kLevelWarning = 1, kLevelError = 2 };

// Two states are equal when all six fields are.
struct State {
  tray::Level Level = kLevelOk;
  std::string Code = "ready";
  std::string Printer;  // the printer concerned, as the merchant knows it
  std::string Problem;  // the printer problem code, e.g. "paper_out"
  int64_t Count = 0;    // documents still to set up ("setup_needed" only)
  int64_t Queue = 0;    // jobs in the agent's queue; 0 for "service_down"
  bool operator==(const State&) const = default;
};

// The platform whose word table replaces a few keys: "linux" here, "darwin"
// on macOS; any other name uses the common table alone.
#if defined(__APPLE__)
inline constexpr std::string_view kPlatform = "darwin";
#elif defined(__linux__)
inline constexpr std::string_view kPlatform = "linux";
#else
inline constexpr std::string_view kPlatform = "windows";
#endif

// The state of a snapshot (none: the service did not answer) and the
// documents assigned to this computer.
State Evaluate(const std::optional<status::Snapshot>& snap,
               const std::vector<appapi::Document>& docs);

// The state's one line (the icon's title, the menu's first item).
std::string Line(std::string_view lang, const State& s, std::string_view platform = kPlatform);

struct Notice {
  std::string Title;
  std::string Body;
};
// The notification of a state; none for "ready" and "printing".
std::optional<Notice> Notification(std::string_view lang, const State& s,
                                   std::string_view platform = kPlatform);

// The menu's queue item: "Print queue" or "Print queue (<count>)".
std::string QueueItem(std::string_view lang, int64_t count, std::string_view platform = kPlatform);

// The line of a key ("menu.open", "recovered.title", ...); empty for a key
// the language lacks.
std::string Word(std::string_view lang, std::string_view key,
                 std::string_view platform = kPlatform);

// The settings window's tab for a state: "queue" for "printing" and
// "printer_stopped", empty (the default tab) otherwise.
std::string Tab(const State& s);

// When a state deserves a notification, and when the return to normal
// deserves a recovery notice. One per tray, owned by its polling task.
class Notifier {
 public:
  using Time = std::chrono::steady_clock::time_point;
  struct Outcome {
    bool Notify = false;
    bool Recovered = false;
  };
  // At most one of the two flags is set.
  Outcome Update(const State& s, Time now);

 private:
  std::string code_;      // key of the state seen at the last update
  Time since_{};          // when that key was first seen
  std::string notified_;  // key of the last notified state; empty after a recovery
};

// How long a problem must last unchanged before it is notified.
std::chrono::seconds NotifyDelay(std::string_view code);
inline constexpr std::chrono::seconds kRecoveryDelay{30};

}  // namespace tray

namespace tray {

// `text` cut to at most `max_chars` characters, never inside a UTF-8
// character. Bytes that are not UTF-8 count as one character each and are
// kept as they are.
std::string Cut(std::string_view text, size_t max_chars);
// `text` as literal text inside markup, for the notification body (which
// the Desktop Notifications spec lets a daemon read as markup): & < > as
// entities. The summary and the item's title are plain text by their specs
// and are not escaped (GNOME Shell escapes the summary itself).
std::string EscapeMarkup(std::string_view text);

}  // namespace tray
