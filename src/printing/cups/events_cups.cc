// The spooler event watch on CUPS.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/mutex.h"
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

  base::Mutex Mu;
  base::CondVar Cv;
  bool Stopping GUARDED_BY(Mu) = false;
  bool Reading GUARDED_BY(Mu) = false;  // a read on conn is under way
  bool Busy GUARDED_BY(Mu) = true;
};

void EventWatch::SetBusy(bool busy) {
  {
    base::MutexLock lock(impl_->Mu);
    if (impl_->Busy == busy) return;
    impl_->Busy = busy;
  }
  impl_->Cv.NotifyAll();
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
  {
    base::MutexLock lock(impl->Mu);
    impl->Busy = opts.Busy;
  }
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
    base::MutexLock lock(impl_->Mu);
    impl_->Stopping = true;
    // A read under way ends at once; the thread then cancels on a fresh
    // connection.
    if (impl_->Reading) impl_->Conn->Shutdown();
  }
  impl_->Cv.NotifyAll();
  if (thread_.joinable()) thread_.join();
}

void EventWatch::Run() {
  Impl& m = *impl_;
  const auto lease = m.Opts.Lease;
  const auto renew_every = std::chrono::duration_cast<Clock::duration>(lease) / 2;
  auto renew_at = Clock::now() + renew_every;
  // The next event to ask for; held wider than the server's 32 bits, so
  // that the one after INT32_MAX is seen to be out of reach.
  int64_t next_seq = 1;
  int failures = 0;  // in a row

  auto stopping = [&] {
    base::MutexLock lock(m.Mu);
    return m.Stopping;
  };
  // Waits `d` unless the watch stops first; false when it stops.
  auto pause = [&](Clock::duration d, bool after_failure) {
    if (m.Opts.OnWait)
      m.Opts.OnWait(std::chrono::duration_cast<std::chrono::milliseconds>(d), after_failure);
    base::MutexLock lock(m.Mu);
    const auto deadline = Clock::now() + d;
    while (!m.Stopping && m.Cv.WaitUntil(lock, deadline)) {
    }
    return !m.Stopping;
  };
  // The wait after the latest of `failures` failures in a row: doubling from
  // retry_min up to retry_max.
  auto retry_wait = [&] {
    const auto lo = std::max(m.Opts.RetryMin, std::chrono::milliseconds(1));
    const auto hi = std::max(m.Opts.RetryMax, lo);
    auto d = lo;
    for (int i = 1; i < failures && d < hi; ++i) d *= 2;
    return std::min(d, hi);
  };
  // After a failure: cancels the current subscription unless the server no
  // longer has it (`still_held`), waits, and makes a new one on a new
  // connection; false when the server refuses (reported through on_lost)
  // or the watch stops.
  auto replace = [&](bool still_held) -> bool {
    if (still_held) {
      if (!m.Conn->Broken()) {
        Cancel(*m.Conn, sub_id_);
      } else if (auto conn = Conn::Open()) {
        Cancel(**conn, sub_id_);
      }
    }
    for (;;) {
      ++failures;
      if (!pause(retry_wait(), true)) return false;
      auto conn = Conn::Open();
      base::Result<int> id = conn ? Subscribe(**conn, lease) : base::Fail(conn.error());
      if (id) {
        {
          base::MutexLock lock(m.Mu);
          m.Conn = std::move(*conn);
        }
        sub_id_ = *id;
        next_seq = 1;
        renew_at = Clock::now() + renew_every;
        return true;
      }
      // An answering server that refuses: there is nothing to wait for.
      if (conn && !(*conn)->Broken()) {
        if (m.Opts.OnLost) m.Opts.OnLost(id.error());
        return false;
      }
      if (stopping()) return false;
    }
  };

  while (!stopping()) {
    if (Clock::now() >= renew_at) {
      auto ok = Renew(*m.Conn, sub_id_, lease);
      if (ok && *ok) {
        renew_at = Clock::now() + renew_every;
        failures = 0;
        if (m.Opts.OnRenewed) m.Opts.OnRenewed();
      } else if (!replace(!ok)) {
        break;
      }
      continue;
    }

    // No notify-wait: cupsd answers at once anyway, and a server that held
    // the read would run into the request's time limit.
    ipp::Message req = NewRequest(ipp::kGetNotifications);
    req.Add(ipp::kOperationGroup, ipp::kInteger, "notify-subscription-ids", sub_id_);
    req.Add(ipp::kOperationGroup, ipp::kInteger, "notify-sequence-numbers",
            static_cast<int32_t>(next_seq));
    {
      base::MutexLock lock(m.Mu);
      if (m.Stopping) break;
      m.Reading = true;
    }
    auto resp = m.Conn->Do(std::move(req), "/");
    {
      base::MutexLock lock(m.Mu);
      m.Reading = false;
    }
    if (stopping()) break;
    if (!resp || cupsconn::Failed(*resp)) {
      // An error answer, none in time, or a broken connection: start over,
      // without the subscription unless the server says it is gone (it
      // restarted).
      if (!replace(!resp || resp->Code != ipp::kNotFound)) break;
      continue;
    }

    int events = 0;
    bool used_up = false;  // the subscription can tell no further event
    for (const ipp::Group& g : resp->Groups) {
      if (g.Tag != ipp::kEventNotificationGroup) continue;
      const ipp::Attribute* seq = g.Find("notify-sequence-number");
      if (seq && !seq->Values.empty()) {
        const int64_t n = seq->Int();
        if (n < next_seq) continue;  // told already
        next_seq = n + 1;
        used_up = next_seq > INT32_MAX;
        ++events;
      }
      SpoolEvent ev;
      for (const ipp::Attribute& a : g.Attrs) {
        if (a.Values.empty()) continue;
        if (a.Name == "notify-subscribed-event") {
          ev.Kind = a.Text();
        } else if (a.Name == "notify-job-id") {
          ev.JobID = static_cast<uint32_t>(std::max(0, a.Int()));
        }
      }
      ev.Printer = PrinterOf(g);
      if (m.Opts.OnEvent) m.Opts.OnEvent(ev);
    }
    if (used_up) {
      if (!replace(true)) break;
      continue;
    }
    failures = 0;
    if (events == 0) {
      // Until the next read: the poll pause, cut short by a change to busy.
      // While nothing is followed, the server's interval when it asks for
      // a longer one, though never past the renewal.
      std::chrono::milliseconds interval(0);
      if (const ipp::Attribute* a = resp->Find("notify-get-interval", ipp::kOperationGroup);
          a && a->Values[0].Tag == ipp::kInteger && a->Int() > 0) {
        interval = std::chrono::seconds(a->Int());
      }
      base::MutexLock lock(m.Mu);
      bool was_busy = m.Busy;
      Clock::duration d = was_busy ? m.Opts.Poll : std::max(m.Opts.IdlePoll, interval);
      if (!was_busy) d = std::min(d, std::max(renew_at - Clock::now(), Clock::duration(0)));
      lock.Unlock();
      if (m.Opts.OnWait)
        m.Opts.OnWait(std::chrono::duration_cast<std::chrono::milliseconds>(d), false);
      lock.Lock();
      const auto deadline = Clock::now() + d;
      while (!m.Stopping && !(m.Busy && !was_busy) && m.Cv.WaitUntil(lock, deadline)) {
      }
      if (m.Stopping) break;
    }
  }

  // Cancel on a fresh connection: the reading one may have been shut.
  if (auto conn = Conn::Open()) Cancel(**conn, sub_id_);
}

}  // namespace printing
