// The Windows spooler gives the agent no event subscription it uses: jobs
// are followed by looking at the queue on the watch's own schedule.
#include "printing/events.h"

namespace printing {

struct EventWatch::Impl {};

base::Result<std::unique_ptr<EventWatch>> EventWatch::Start(EventWatchOptions) {
  return base::Failf(
      "cannot subscribe to the print server's events: the Windows spooler is followed by "
      "reading its queues");
}

EventWatch::EventWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

EventWatch::~EventWatch() = default;

void EventWatch::SetBusy(bool) {}

void EventWatch::Run() {}

}  // namespace printing
