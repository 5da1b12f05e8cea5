// The spooler event watch against a private cupsd.
#include <cups/cups.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "printing/cups/cupstest/cups_server.h"
#include "printing/events.h"
#include "printing/spool.h"

namespace printing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// What the watch reported, and a wait for the next report. The wait's limit
// only keeps a broken watch from hanging the test run.
class Recorder {
 public:
  EventWatchOptions Options() {
    EventWatchOptions o;
    o.OnEvent = [this](const SpoolEvent& e) {
      // The job's state as the spooler tells it when the event is handled.
      std::optional<SpoolJob> job;
      if (e.JobID != 0 && e.Kind == "job-completed") {
        if (auto j = JobByID(e.Printer, e.JobID)) job = *j;
      }
      std::lock_guard lock(Mu);
      Events.push_back(e);
      if (job) Completed.push_back(*job);
      Cv.notify_all();
    };
    o.OnRenewed = [this] {
      std::lock_guard lock(Mu);
      ++Renewals;
      Cv.notify_all();
    };
    return o;
  }

  template <typename Pred>
  bool Await(Pred pred) {
    std::unique_lock lock(Mu);
    return Cv.wait_for(lock, 60s, [&] { return pred(); });
  }

  std::mutex Mu;
  std::condition_variable Cv;
  std::vector<SpoolEvent> Events;   // guarded by Mu
  std::vector<SpoolJob> Completed;  // guarded by Mu
  int Renewals = 0;                 // guarded by Mu
};

// The subscriptions cupsd holds, by ID.
std::vector<int> ServerSubscriptions() {
  cupsSetServer(nullptr);  // the test's server, not one libcups cached earlier
  ipp_t* req = ippNewRequest(IPP_OP_GET_SUBSCRIPTIONS);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddBoolean(req, IPP_TAG_OPERATION, "my-subscriptions", 0);
  ipp_t* resp = cupsDoRequest(CUPS_HTTP_DEFAULT, req, "/");
  std::vector<int> ids;
  for (ipp_attribute_t* a = resp ? ippFindAttribute(resp, "notify-subscription-id", IPP_TAG_INTEGER)
                                 : nullptr;
       a; a = ippFindNextAttribute(resp, "notify-subscription-id", IPP_TAG_INTEGER)) {
    ids.push_back(ippGetInteger(a, 0));
  }
  ippDelete(resp);
  return ids;
}

// The request ID of an lp print.
uint32_t LpPrint(cupstest::Server& server, const std::string& printer, const std::string& title) {
  std::string pdf = server.Dir() + "/" + title + ".pdf";
  EXPECT_TRUE(base::WriteFileAtomic(pdf, "%PDF-1.4\n%%EOF\n", 0644));
  auto out = server.Run("lp", {"-d", printer, "-t", title, "--", pdf});
  EXPECT_TRUE(out) << (out ? "" : out.error().Message());
  if (!out) return 0;
  size_t dash = out->find(printer + "-");
  return dash == std::string::npos
             ? 0
             : static_cast<uint32_t>(std::stoul(out->substr(dash + printer.size() + 1)));
}

class EventsTest : public ::testing::Test {
 protected:
  void TearDown() override { server_.Stop(); }
  cupstest::Server server_;
};

// A printed job is told by a job-completed event, handled once the spooler
// already reports the job completed; a stopped watch leaves no subscription.
TEST_F(EventsTest, PrintedJobArrivesAsAnEventAndStopCancels) {
  ASSERT_TRUE(server_.Start());
  Recorder rec;
  auto opts = rec.Options();
  opts.Poll = 20ms;
  auto watch = EventWatch::Start(std::move(opts));
  ASSERT_TRUE(watch) << watch.error().Message();
  int id = (*watch)->SubscriptionID();
  EXPECT_GT(id, 0);
  EXPECT_THAT(ServerSubscriptions(), ::testing::Contains(id));

  uint32_t job = LpPrint(server_, "Mock", "evented");
  ASSERT_NE(job, 0u);
  ASSERT_TRUE(rec.Await([&] {
    return std::any_of(rec.Events.begin(), rec.Events.end(), [&](const SpoolEvent& e) {
      return e.JobID == job && e.Kind == "job-completed";
    });
  }));
  {
    std::lock_guard lock(rec.Mu);
    ASSERT_EQ(rec.Completed.size(), 1u);
    EXPECT_EQ(rec.Completed[0].ID, job);
    EXPECT_EQ(rec.Completed[0].Status, kJobPrinted | kJobComplete);
    for (const SpoolEvent& e : rec.Events) {
      if (e.JobID == job) {
        EXPECT_EQ(e.Printer, "Mock") << e.Kind;
      }
    }
  }

  watch->reset();
  EXPECT_THAT(ServerSubscriptions(), ::testing::Not(::testing::Contains(id)));
}

// A printer event names the printer and no job.
TEST_F(EventsTest, PrinterStateEvent) {
  ASSERT_TRUE(server_.Start());
  Recorder rec;
  auto opts = rec.Options();
  opts.Poll = 20ms;
  auto watch = EventWatch::Start(std::move(opts));
  ASSERT_TRUE(watch) << watch.error().Message();
  ASSERT_TRUE(server_.Run("cupsdisable", {"Labels"}));
  ASSERT_TRUE(rec.Await([&] {
    return std::any_of(rec.Events.begin(), rec.Events.end(), [](const SpoolEvent& e) {
      return e.Kind == "printer-stopped" && e.Printer == "Labels";
    });
  }));
  std::lock_guard lock(rec.Mu);
  for (const SpoolEvent& e : rec.Events) EXPECT_EQ(e.JobID, 0u) << e.Kind;
}

// The watch renews its subscription before the lease ends: after several
// leases have passed, the first subscription is still the one in use.
TEST_F(EventsTest, LeaseRenewed) {
  ASSERT_TRUE(server_.Start());
  Recorder rec;
  auto opts = rec.Options();
  opts.Lease = 2s;
  auto watch = EventWatch::Start(std::move(opts));
  ASSERT_TRUE(watch) << watch.error().Message();
  int id = (*watch)->SubscriptionID();
  ASSERT_TRUE(rec.Await([&] { return rec.Renewals >= 5; }));  // 2.5 leases
  EXPECT_EQ((*watch)->SubscriptionID(), id);
  EXPECT_THAT(ServerSubscriptions(), ::testing::Contains(id));
}

// A server with no room for another subscription refuses the watch.
TEST_F(EventsTest, RefusingServer) {
  ASSERT_TRUE(server_.Start({"--max-subscriptions", "1"}));
  cupsSetServer(nullptr);
  ipp_t* req = ippNewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(req, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
  ippAddString(req, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", nullptr,
               "printer-state-changed");
  ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, req, "/"));
  ASSERT_EQ(ServerSubscriptions().size(), 1u);
  Recorder rec;
  auto watch = EventWatch::Start(rec.Options());
  ASSERT_FALSE(watch);
  EXPECT_THAT(watch.error().Message(), HasSubstr("cannot subscribe to the print server's events"));
  EXPECT_EQ(ServerSubscriptions().size(), 1u);
  // The queue is still there to be asked.
  uint32_t job = LpPrint(server_, "Mock", "polled");
  ASSERT_NE(job, 0u);
  EXPECT_TRUE(cupstest::WaitFor([&] {
    auto j = JobByID("Mock", job);
    return j && *j && (*j)->Status == (kJobPrinted | kJobComplete);
  }));
}

TEST_F(EventsTest, NoServer) {
  ::setenv("CUPS_SERVER", "/nonexistent/cups.sock", 1);
  auto watch = EventWatch::Start(EventWatchOptions{});
  ASSERT_FALSE(watch);
  EXPECT_THAT(watch.error().Message(), HasSubstr("cannot connect to the print server"));
}

}  // namespace
}  // namespace printing
