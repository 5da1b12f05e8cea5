// Spooler events: a subscription at the print server for job and printer
// events, so that a followed job's end is seen when it happens instead of at
// the next look at the queue.
//
// On CUPS: one printer subscription for the whole server (every printer)
// with the "ippget" pull method, read with Get-Notifications, renewed before
// its lease ends and cancelled when the watch stops. A server that refuses
// subscriptions makes Start fail; the caller then keeps looking at the queue
// on its own schedule.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace printing {

// One event of the print server.
struct SpoolEvent {
  // e.g. "job-completed", "job-state-changed", "printer-state-changed",
  // "printer-stopped"
  std::string Kind;
  std::string Printer;  // the printer's name; "" when the event names none
  uint32_t JobID = 0;   // 0 for a printer event
};

struct EventWatchOptions {
  // Lease asked for; the subscription is renewed when half of it has passed.
  std::chrono::seconds Lease{300};
  // Pause between two reads when the server answers a read at once with
  // nothing new (CUPS does not hold the read open): `poll` while the caller
  // follows something (SetBusy), `idle_poll` otherwise, or the longer
  // interval the server asks for (notify-get-interval; cupsd asks for 60 s)
  // while the caller follows nothing.
  std::chrono::milliseconds Poll{50};
  std::chrono::milliseconds IdlePoll{2000};
  bool Busy = true;  // at start
  // After a failure (an error answer, no answer in time, no connection) the
  // subscription is cancelled and made again after a wait: `retry_min`,
  // doubled after each further failure up to `retry_max`, back to
  // `retry_min` once a read or renewal succeeds.
  std::chrono::milliseconds RetryMin{250};
  std::chrono::milliseconds RetryMax{30000};
  // Called on the watch's own thread for every event, in order.
  std::function<void(const SpoolEvent&)> OnEvent;
  // Called on the watch's thread after each renewal (for tests and logs).
  std::function<void()> OnRenewed;
  // Called on the watch's thread before each wait between two requests,
  // with its length and whether it follows a failure (for tests and logs).
  std::function<void(std::chrono::milliseconds, bool after_failure)> OnWait;
  // Called on the watch's thread when the subscription is lost and cannot
  // be made again (the server went away or now refuses); the watch has then
  // ended and the caller is on its own schedule only.
  std::function<void(const base::Error&)> OnLost;
};

class EventWatch {
 public:
  // Subscribes and starts reading events on a thread of its own. Error
  // "cannot subscribe to the print server's events: %w" when the server
  // cannot be reached or refuses.
  static base::Result<std::unique_ptr<EventWatch>> Start(EventWatchOptions opts);

  // Stops reading, cancels the subscription and waits for the thread.
  ~EventWatch();
  EventWatch(const EventWatch&) = delete;
  EventWatch& operator=(const EventWatch&) = delete;

  // Whether the caller follows jobs now: reads come every `poll` while it
  // does, every `idle_poll` while it does not. Any thread.
  void SetBusy(bool busy);

  // The server's ID of the current subscription.
  int SubscriptionID() const { return sub_id_.load(); }

 private:
  struct Impl;
  explicit EventWatch(std::unique_ptr<Impl> impl);
  void Run();

  std::unique_ptr<Impl> impl_;
  std::atomic<int> sub_id_{0};
  std::thread thread_;
};

}  // namespace printing
