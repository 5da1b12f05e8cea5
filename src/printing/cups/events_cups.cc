// The spooler event watch on CUPS.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "printing/cups/cupsconn.h"
#include "printing/events.h"

namespace printing {
namespace {

using cupsconn::Conn;
using Clock = std::chrono::steady_clock;

// The whole server: events of every printer and every job.
constexpr char kServerURI[] = "ipp://localhost/";

ipp::Message NewRequest(uint16_t op) {
  ipp::Message req = ipp::Request(op);
  req.Add(ipp::kOperationGroup, ipp::kURI, "printer-uri", kServerURI);
  req.Add(ipp::kOperationGroup, ipp::kName, "requesting-user-name", cupsconn::User());
  return req;
}

base::Result<int> Subscribe(Conn& conn, std::chrono::seconds lease) {
  ipp::Message req = NewRequest(ipp::kCreatePrinterSubscriptions);
  req.Add(ipp::kSubscriptionGroup, ipp::kKeyword, "notify-pull-method", "ippget");
  req.Add(ipp::kSubscriptionGroup, ipp::kKeyword, "notify-events",
          {"job-state-changed", "job-completed", "printer-state-changed"});
  req.Add(ipp::kSubscriptionGroup, ipp::kInteger, "notify-lease-duration",
          static_cast<int32_t>(lease.count()));
  auto resp = cupsconn::Ask(conn, std::move(req), "/");
  if (!resp) return base::Fail(resp.error());
  const ipp::Attribute* id = resp->Find("notify-subscription-id", ipp::kSubscriptionGroup);
  if (!id || id->Values[0].Tag != ipp::kInteger || id->Int() <= 0) {
    // A refusal of this one subscription inside an accepted request.
    const ipp::Attribute* code = resp->Find("notify-status-code", ipp::kSubscriptionGroup);
    return base::Failf("the print server made no subscription ({})",
                       ipp::StatusName(code ? static_cast<uint16_t>(code->Int()) : resp->Code));
  }
  return id->Int();
}

// Renew-Subscription. Ok(false) when the server no longer knows it.
base::Result<bool> Renew(Conn& conn, int id, std::chrono::seconds lease) {
  ipp::Message req = NewRequest(ipp::kRenewSubscription);
  req.Add(ipp::kOperationGroup, ipp::kInteger, "notify-subscription-id", id);
  req.Add(ipp::kSubscriptionGroup, ipp::kInteger, "notify-lease-duration",
          static_cast<int32_t>(lease.count()));
  auto resp = conn.Do(std::move(req), "/");
  if (!resp) return base::Fail(resp.error());
  if (resp->Code == ipp::kNotFound) return false;
  if (cupsconn::Failed(*resp)) return base::Fail(cupsconn::StatusError(*resp));
  return true;
}

void Cancel(Conn& conn, int id) {
  ipp::Message req = NewRequest(ipp::kCancelSubscription);
  req.Add(ipp::kOperationGroup, ipp::kInteger, "notify-subscription-id", id);
  (void)conn.Do(std::move(req), "/");
}

// The printer name of an event: its printer-name, else the last part of
// its notify-printer-uri.
std::string PrinterOf(const ipp::Group& g) {
  if (const ipp::Attribute* name = g.Find("printer-name"); name && !name->Values.empty())
    return name->Text();
  if (const ipp::Attribute* uri = g.Find("notify-printer-uri"); uri && !uri->Values.empty()) {
    std::string_view v = uri->Text();
    size_t slash = v.rfind('/');
    if (slash != std::string_view::npos) return std::string(v.substr(slash + 1));
  }
  return "";
}

}  // namespace

struct EventWatch::Impl {
  EventWatchOptions Opts;
  std::unique_ptr<printing::Conn> Conn;  // used by the watch's thread only, after Start

  std::mutex Mu;
  std::condition_variable Cv;
  bool Stopping = false;  // guarded by mu
  bool Reading = false;   // guarded by mu: a read on conn is under way
  bool Busy = true;       // guarded by mu
};

void EventWatch::SetBusy(bool busy) {
  {
    std::lock_guard lock(impl_->Mu);
    if (impl_->Busy == busy) return;
    impl_->Busy = busy;
  }
  impl_->Cv.notify_all();
}

base::Result<std::unique_ptr<EventWatch>> EventWatch::Start(EventWatchOptions opts) {
  auto fail = [](base::Error cause) {
    return base::Fail(base::Error::Wrap("cannot subscribe to the print server's events", cause));
  };
  if (opts.Lease < std::chrono::seconds(1)) opts.Lease = std::chrono::seconds(1);
  auto conn = Conn::Open();
  if (!conn) return fail(conn.error());
  auto id = Subscribe(**conn, opts.Lease);
  if (!id) return fail(id.error());
  auto impl = std::make_unique<Impl>();
  impl->Busy = opts.Busy;
  impl->Opts = std::move(opts);
  impl->Conn = std::move(*conn);
  std::unique_ptr<EventWatch> w(new EventWatch(std::move(impl)));
  w->sub_id_ = *id;
  w->thread_ = std::thread([p = w.get()] { p->Run(); });
  return w;
}

EventWatch::EventWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

EventWatch::~EventWatch() {
  {
    std::lock_guard lock(impl_->Mu);
    impl_->Stopping = true;
    // A read under way ends at once; the thread then cancels on a fresh
    // connection.
    if (impl_->Reading) impl_->Conn->Shutdown();
  }
  impl_->Cv.notify_all();
  if (thread_.joinable()) thread_.join();
}

void EventWatch::Run() {
  Impl& m = *impl_;
  const auto lease = m.Opts.Lease;
  const auto renew_every = std::chrono::duration_cast<Clock::duration>(lease) / 2;
  auto renew_at = Clock::now() + renew_every;
  int next_seq = 1;
  int failures = 0;

  auto stopping = [&] {
    std::lock_guard lock(m.Mu);
    return m.Stopping;
  };
  // Waits `d` unless the watch stops first; false when it stops.
  auto pause = [&](Clock::duration d) {
    std::unique_lock lock(m.Mu);
    return !m.Cv.wait_for(lock, d, [&] { return m.Stopping; });
  };
  // A new connection and subscription after the old ones failed; false when
  // the server refuses (reported through on_lost) or the watch stops.
  auto resubscribe = [&]() -> bool {
    for (;;) {
      if (stopping()) return false;
      auto conn = Conn::Open();
      base::Result<int> id = conn ? Subscribe(**conn, lease) : base::Fail(conn.error());
      if (id) {
        {
          std::lock_guard lock(m.Mu);
          m.Conn = std::move(*conn);
        }
        sub_id_ = *id;
        next_seq = 1;
        renew_at = Clock::now() + renew_every;
        failures = 0;
        return true;
      }
      // An answering server that refuses: there is nothing to wait for.
      if (conn && !(*conn)->Broken()) {
        if (m.Opts.OnLost) m.Opts.OnLost(id.error());
        return false;
      }
      // Unreachable: try again, less often the longer it lasts (at most
      // once a second).
      ++failures;
      if (!pause(std::min<Clock::duration>(std::chrono::milliseconds(50) * failures,
                                           std::chrono::seconds(1))))
        return false;
    }
  };

  while (!stopping()) {
    if (Clock::now() >= renew_at) {
      auto ok = Renew(*m.Conn, sub_id_, lease);
      if (ok && *ok) {
        renew_at = Clock::now() + renew_every;
        if (m.Opts.OnRenewed) m.Opts.OnRenewed();
      } else if (!resubscribe()) {
        break;
      }
      continue;
    }

    ipp::Message req = NewRequest(ipp::kGetNotifications);
    req.Add(ipp::kOperationGroup, ipp::kInteger, "notify-subscription-ids", sub_id_);
    req.Add(ipp::kOperationGroup, ipp::kInteger, "notify-sequence-numbers", next_seq);
    req.AddBool(ipp::kOperationGroup, "notify-wait", true);
    {
      std::lock_guard lock(m.Mu);
      if (m.Stopping) break;
      m.Reading = true;
    }
    auto resp = cupsconn::Ask(*m.Conn, std::move(req), "/");
    {
      std::lock_guard lock(m.Mu);
      m.Reading = false;
    }
    if (stopping()) break;
    if (!resp) {
      // The subscription is gone (the server restarted) or the connection
      // broke: start over.
      if (!resubscribe()) break;
      continue;
    }

    int events = 0;
    for (const ipp::Group& g : resp->Groups) {
      if (g.Tag != ipp::kEventNotificationGroup) continue;
      SpoolEvent ev;
      for (const ipp::Attribute& a : g.Attrs) {
        if (a.Values.empty()) continue;
        if (a.Name == "notify-sequence-number") {
          next_seq = std::max(next_seq, a.Int() + 1);
          ++events;
        } else if (a.Name == "notify-subscribed-event") {
          ev.Kind = a.Text();
        } else if (a.Name == "notify-job-id") {
          ev.JobID = static_cast<uint32_t>(std::max(0, a.Int()));
        }
      }
      ev.Printer = PrinterOf(g);
      if (m.Opts.OnEvent) m.Opts.OnEvent(ev);
    }
    if (events == 0) {
      // Until the next read: the poll pause, cut short by a change to busy.
      std::unique_lock lock(m.Mu);
      bool was_busy = m.Busy;
      auto d = was_busy ? m.Opts.Poll : m.Opts.IdlePoll;
      if (m.Cv.wait_for(lock, d, [&] { return m.Stopping || (m.Busy && !was_busy); }) && m.Stopping)
        break;
    }
  }

  // Cancel on a fresh connection: the reading one may have been shut.
  if (auto conn = Conn::Open()) Cancel(**conn, sub_id_);
}

}  // namespace printing
