// The event watch against a scripted cupsd: what it asks, in what order,
// and how long it waits in between, counted over a bounded number of
// requests (never over time).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "printing/cups/fake_cupsd_test.h"
#include "printing/cups/ipp.h"
#include "printing/events.h"

namespace printing {
namespace {

using namespace std::chrono_literals;
using fakecups::Seen;
using fakecups::Step;

// An HTTP answer carrying `m`, as the answer to the request it answers.
Step Answer(ipp::Message m) {
  m.RequestID = fakecups::kEchoID;
  if (m.Groups.empty() || m.Groups[0].Tag != ipp::kOperationGroup)
    m.Groups.insert(m.Groups.begin(), ipp::Group{.Tag = ipp::kOperationGroup, .Attrs = {}});
  std::string body = ipp::Encode(m);
  return Step{.Answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\n"
                                    "Content-Length: {}\r\n\r\n{}",
                                    body.size(), body),
              .Close = false,
              .Later = ""};
}

ipp::Message Status(uint16_t code) {
  ipp::Message m;
  m.Code = code;
  m.Add(ipp::kOperationGroup, ipp::kCharset, "attributes-charset", "utf-8");
  return m;
}

// How the server answers each kind of request; `sub` is the subscription the
// request names (0 for none), `made` the subscriptions made so far.
struct Policy {
  std::function<Step(int sub)> Get;
  std::function<Step(int sub)> Renew = [](int) { return Answer(Status(ipp::kOk)); };
};

// The requests the server saw and the waits the watch made, in the order
// they happened: "Create", "Get 1" (reads of subscription 1), "Cancel 1",
// "Renew 1", "retry 2ms", "poll 50ms". Every entry is made before what it
// causes, so the order is the real one.
class Log {
 public:
  void Add(std::string entry, bool request) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
    if (request) ++requests_;
    cv_.notify_all();
  }
  // Waits until `done` holds for the entries.
  void Await(const std::function<bool(const std::vector<std::string>&, int requests)>& done) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done(entries_, requests_); });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
    requests_ = 0;
  }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;  // guarded by mu_
  int requests_ = 0;                  // guarded by mu_
};

class EventWatchTest : public fakecups::ServerTest {
 protected:
  // Serves `policy`, logging every request; subscriptions get IDs 1, 2, ...
  std::unique_ptr<fakecups::FakeServer> ServePolicy(Policy policy) {
    return Serve(fakecups::FakeServer::Handler([this, policy, made = 0](const Seen& s) mutable {
      auto req = ipp::Decode(s.Body);
      if (!req) return Step{.Answer = "", .Close = true, .Later = ""};
      seen_.push_back(*req);
      int sub = 0;
      for (const char* name : {"notify-subscription-id", "notify-subscription-ids"}) {
        if (const ipp::Attribute* a = req->Find(name, ipp::kOperationGroup)) sub = a->Int();
      }
      switch (req->Code) {
        case ipp::kCreatePrinterSubscriptions: {
          log_.Add("Create", true);
          ipp::Message m = Status(ipp::kOk);
          m.Add(ipp::kSubscriptionGroup, ipp::kInteger, "notify-subscription-id", ++made);
          return Answer(m);
        }
        case ipp::kGetNotifications:
          log_.Add(fmt::format("Get {}", sub), true);
          return policy.Get(sub);
        case ipp::kCancelSubscription:
          log_.Add(fmt::format("Cancel {}", sub), true);
          return Answer(Status(ipp::kOk));
        case ipp::kRenewSubscription:
          log_.Add(fmt::format("Renew {}", sub), true);
          return policy.Renew(sub);
        default:
          log_.Add(fmt::format("op {}", req->Code), true);
          return Answer(Status(0x0501));
      }
    }));
  }

  EventWatchOptions Options() {
    EventWatchOptions o;
    o.RetryMin = 1ms;
    o.RetryMax = 4ms;
    o.Poll = 1ms;
    o.IdlePoll = 1ms;
    o.OnWait = [this](std::chrono::milliseconds d, bool after_failure) {
      log_.Add(fmt::format("{} {}ms", after_failure ? "retry" : "poll", d.count()), false);
    };
    o.OnEvent = [this](const SpoolEvent& e) {
      log_.Add(fmt::format("event {} {} {}", e.Kind, e.Printer, e.JobID), false);
    };
    return o;
  }

  // Runs a watch until the server has seen `requests` requests, and returns
  // the first `n` entries of the log (all of them when fewer).
  std::vector<std::string> Watch(EventWatchOptions opts, int requests, size_t n) {
    auto watch = EventWatch::Start(std::move(opts));
    EXPECT_TRUE(watch) << watch.error().Message();
    if (!watch) return {};
    log_.Await([&](const std::vector<std::string>&, int seen) { return seen >= requests; });
    watch->reset();
    auto entries = log_.Entries();
    if (entries.size() > n) entries.resize(n);
    return entries;
  }

  Log log_;
  std::vector<ipp::Message> seen_;  // on the server's thread until it stops
};

// An error answer to a read: the subscription it read is cancelled, and a
// new one made after a wait that doubles up to its bound; never a burst of
// new subscriptions.
TEST_F(EventWatchTest, ErrorAnswersBackOffAndCancelWhatTheyReplace) {
  auto server = ServePolicy({.Get = [](int) { return Answer(Status(0x0500)); }});
  auto log = Watch(Options(), 13, 17);
  EXPECT_EQ(log, (std::vector<std::string>{"Create", "Get 1", "Cancel 1", "retry 1ms",  //
                                           "Create", "Get 2", "Cancel 2", "retry 2ms",  //
                                           "Create", "Get 3", "Cancel 3", "retry 4ms",  //
                                           "Create", "Get 4", "Cancel 4", "retry 4ms",  //
                                           "Create"}));
}

// A read that gets no answer in time (a server that holds it open) ends
// the same way, and the watch never asks the server to hold a read.
TEST_F(EventWatchTest, UnansweredReadsCancelWhatTheyReplace) {
  auto server = ServePolicy({.Get = [](int) { return Step{.Answer = "", .Close = false}; }});
  auto log = Watch(Options(), 4, 5);
  EXPECT_EQ(log, (std::vector<std::string>{"Create", "Get 1", "Cancel 1", "retry 1ms", "Create"}));
  server->Stop();
  for (const ipp::Message& m : seen_) {
    if (m.Code != ipp::kGetNotifications) continue;
    const ipp::Attribute* wait = m.Find("notify-wait", ipp::kOperationGroup);
    EXPECT_TRUE(!wait || wait->Int() == 0) << "asks the server to hold the read";
  }
}

// An event numbered INT32_MAX is the last a subscription can tell: the
// watch takes it once and moves to a new subscription, instead of asking
// for the same event again and again.
TEST_F(EventWatchTest, LastSequenceNumberEndsTheSubscription) {
  auto server = ServePolicy({.Get = [](int) {
    ipp::Message m = Status(ipp::kOk);
    m.Add(ipp::kEventNotificationGroup, ipp::kInteger, "notify-sequence-number", INT32_MAX);
    m.Add(ipp::kEventNotificationGroup, ipp::kKeyword, "notify-subscribed-event", "job-completed");
    m.Add(ipp::kEventNotificationGroup, ipp::kName, "printer-name", "office");
    m.Add(ipp::kEventNotificationGroup, ipp::kInteger, "notify-job-id", 5);
    return Answer(m);
  }});
  auto log = Watch(Options(), 7, 11);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "Create", "Get 1", "event job-completed office 5", "Cancel 1", "retry 1ms",  //
                     "Create", "Get 2", "event job-completed office 5", "Cancel 2", "retry 2ms",  //
                     "Create"}));
}

// The server's notify-get-interval sets the pause while the caller follows
// nothing; while it follows a job, reads come every `poll`.
TEST_F(EventWatchTest, HonoursTheServersInterval) {
  struct Case {
    bool Busy;
    const char* Want;
  };
  const Case cases[] = {{false, "poll 7000ms"}, {true, "poll 1ms"}};
  for (const Case& c : cases) {
    log_.Clear();
    auto server = ServePolicy({.Get = [](int) {
      ipp::Message m = Status(ipp::kOk);
      m.Add(ipp::kOperationGroup, ipp::kInteger, "notify-get-interval", 7);
      return Answer(m);
    }});
    auto opts = Options();
    opts.Busy = c.Busy;
    auto watch = EventWatch::Start(std::move(opts));
    ASSERT_TRUE(watch) << watch.error().Message();
    log_.Await([](const std::vector<std::string>& entries, int) { return entries.size() >= 3; });
    watch->reset();
    auto log = log_.Entries();
    log.resize(3);
    EXPECT_EQ(log, (std::vector<std::string>{"Create", "Get 1", c.Want})) << c.Busy;
  }
}

// A refused renewal: the subscription is cancelled before another is made.
TEST_F(EventWatchTest, RefusedRenewalCancelsWhatItReplaces) {
  auto server = ServePolicy({.Get = [](int) { return Answer(Status(ipp::kOk)); },
                             .Renew = [](int) { return Answer(Status(0x0500)); }});
  auto opts = Options();
  opts.Lease = 1s;
  auto watch = EventWatch::Start(std::move(opts));
  ASSERT_TRUE(watch) << watch.error().Message();
  // Reads and their pauses aside, up to the second subscription.
  auto others = [](std::vector<std::string> entries) {
    std::erase_if(entries, [](const std::string& e) {
      return e.starts_with("Get ") || e.starts_with("poll ");
    });
    return entries;
  };
  log_.Await([&](const std::vector<std::string>& entries, int) {
    return std::count(entries.begin(), entries.end(), "Create") >= 2;
  });
  watch->reset();
  auto log = others(log_.Entries());
  log.resize(std::min<size_t>(log.size(), 5));
  EXPECT_EQ(log,
            (std::vector<std::string>{"Create", "Renew 1", "Cancel 1", "retry 1ms", "Create"}));
}

}  // namespace
}  // namespace printing
