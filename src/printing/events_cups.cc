// The spooler event watch on CUPS.
#include <cups/cups.h>

#include <algorithm>
#include <string_view>

#include "printing/cupsconn.h"
#include "printing/events.h"

namespace printing {
namespace {

using cupsconn::Conn;
using cupsconn::Ipp;
using cupsconn::LastError;
using Clock = std::chrono::steady_clock;

// The whole server: events of every printer and every job.
constexpr char kServerURI[] = "ipp://localhost/";

bool Failed() { return cupsLastError() > IPP_STATUS_OK_CONFLICTING; }

ipp_t* NewRequest(ipp_op_t op) {
  ipp_t* req = ippNewRequest(op);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, kServerURI);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  return req;
}

// One request on `conn` within the usual time limit; the response, or none
// with cupsLastError() set.
Ipp DoRequest(Conn& conn, ipp_t* req) {
  Conn::Limit limit(conn);
  return Ipp(cupsDoRequest(conn.get(), req, "/"));
}

base::Result<int> Subscribe(Conn& conn, std::chrono::seconds lease) {
  static const char* const k_events[] = {"job-state-changed", "job-completed",
                                         "printer-state-changed"};
  ipp_t* req = NewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
  ippAddString(req, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
  ippAddStrings(req, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events",
                static_cast<int>(std::size(k_events)), nullptr, k_events);
  ippAddInteger(req, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                static_cast<int>(lease.count()));
  Ipp resp = DoRequest(conn, req);
  if (!resp || Failed()) return base::Fail(LastError(conn));
  ipp_attribute_t* id = ippFindAttribute(resp.get(), "notify-subscription-id", IPP_TAG_INTEGER);
  if (!id || ippGetInteger(id, 0) <= 0) {
    // A refusal of this one subscription inside an accepted request.
    ipp_attribute_t* code = ippFindAttribute(resp.get(), "notify-status-code", IPP_TAG_ENUM);
    return base::Failf(
        "the print server made no subscription ({})",
        ippErrorString(code ? static_cast<ipp_status_t>(ippGetInteger(code, 0)) : cupsLastError()));
  }
  return ippGetInteger(id, 0);
}

// Renew-Subscription. Ok(false) when the server no longer knows it.
base::Result<bool> Renew(Conn& conn, int id, std::chrono::seconds lease) {
  ipp_t* req = NewRequest(IPP_OP_RENEW_SUBSCRIPTION);
  ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id);
  ippAddInteger(req, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                static_cast<int>(lease.count()));
  Ipp resp = DoRequest(conn, req);
  if (resp && cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return false;
  if (!resp || Failed()) return base::Fail(LastError(conn));
  return true;
}

void Cancel(Conn& conn, int id) {
  ipp_t* req = NewRequest(IPP_OP_CANCEL_SUBSCRIPTION);
  ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id);
  (void)DoRequest(conn, req);
}

// The printer name of an event: its printer-name, else the last part of
// its notify-printer-uri.
std::string PrinterOf(ipp_attribute_t* name, ipp_attribute_t* uri) {
  if (name) {
    const char* s = ippGetString(name, 0, nullptr);
    if (s) return s;
  }
  if (uri) {
    const char* s = ippGetString(uri, 0, nullptr);
    std::string_view v = s ? s : "";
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
      if (conn && !(*conn)->TimedOut() && httpError((*conn)->get()) == 0) {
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

    ipp_t* req = NewRequest(IPP_OP_GET_NOTIFICATIONS);
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids", sub_id_);
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers", next_seq);
    ippAddBoolean(req, IPP_TAG_OPERATION, "notify-wait", 1);
    {
      std::lock_guard lock(m.Mu);
      if (m.Stopping) {
        ippDelete(req);
        break;
      }
      m.Reading = true;
    }
    Ipp resp = DoRequest(*m.Conn, req);
    {
      std::lock_guard lock(m.Mu);
      m.Reading = false;
    }
    if (stopping()) break;
    if (!resp || Failed()) {
      // The subscription is gone (the server restarted) or the connection
      // broke: start over.
      if (!resubscribe()) break;
      continue;
    }

    int events = 0;
    SpoolEvent ev;
    bool in_event = false;
    auto flush = [&] {
      if (in_event && m.Opts.OnEvent) m.Opts.OnEvent(ev);
      ev = SpoolEvent{};
      in_event = false;
    };
    ipp_attribute_t* printer_name = nullptr;
    ipp_attribute_t* printer_uri = nullptr;
    for (ipp_attribute_t* a = ippFirstAttribute(resp.get()); a; a = ippNextAttribute(resp.get())) {
      const char* name = ippGetName(a);
      if (!name || ippGetGroupTag(a) != IPP_TAG_EVENT_NOTIFICATION) {
        if (in_event) {
          ev.Printer = PrinterOf(printer_name, printer_uri);
          flush();
        }
        printer_name = printer_uri = nullptr;
        continue;
      }
      in_event = true;
      std::string_view key(name);
      if (key == "notify-sequence-number") {
        next_seq = std::max(next_seq, ippGetInteger(a, 0) + 1);
        ++events;
      } else if (key == "notify-subscribed-event") {
        const char* s = ippGetString(a, 0, nullptr);
        ev.Kind = s ? s : "";
      } else if (key == "notify-job-id") {
        ev.JobID = static_cast<uint32_t>(std::max(0, ippGetInteger(a, 0)));
      } else if (key == "printer-name") {
        printer_name = a;
      } else if (key == "notify-printer-uri") {
        printer_uri = a;
      }
    }
    if (in_event) {
      ev.Printer = PrinterOf(printer_name, printer_uri);
      flush();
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
