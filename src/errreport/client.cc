/*
 * Turns events into envelope text and posts each one from a single sender thread. Capture fills in
 * and filters an event, builds its envelope outside the lock, and appends it to queue_ under mu_.
 * Run waits on cv_, takes the front envelope, sets busy_, and posts with the lock released. Flush
 * waits on the same cv_ until the queue is empty and no post is in flight. The destructor sets
 * stop_, clears the queue, cancels ctx_ and joins the thread. Start builds the Client and starts
 * the thread that runs Run.
 */
#include "errreport/client.h"

#include <fmt/format.h>

#include <array>

#include "base/crypto.h"
#include "base/hostname.h"
#include "base/json.h"

namespace errreport {

namespace bj = boost::json;

namespace {

constexpr std::string_view kClientName = "velpadro-agent";

std::string NewEventID() {
  // The system's random source does not fail in practice; should it, the
  // event still goes out, under an ID the server treats as any other.
  return base::RandomHex(16).value_or(std::string(32, '0'));
}

// std::map hands out keys in sorted order and boost::json::object keeps insertion order, so {b,a}
// is written as {"a":..,"b":..}.
bj::object MapObject(const std::map<std::string, std::string>& m) {
  bj::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

}  // namespace

std::string EventJSON(const Event& e, std::string_view sdk_version) {
  bj::object o;
  o["event_id"] = e.EventID;
  o["timestamp"] = base::FormatRFC3339UTC(e.Timestamp);
  o["platform"] = "native";
  o["level"] = e.Level;
  o["logentry"] = bj::object{{"formatted", e.Message}};
  // PutOmitEmpty leaves these three keys out when their strings are empty; tags, contexts and
  // modules are always written, as {} when empty.
  base::json::PutOmitEmpty(o, "release", e.Release);
  base::json::PutOmitEmpty(o, "environment", e.Environment);
  base::json::PutOmitEmpty(o, "server_name", e.ServerName);
  o["tags"] = MapObject(e.Tags);
  bj::object contexts;
  for (const auto& [name, values] : e.Contexts) contexts[name] = MapObject(values);
  o["contexts"] = std::move(contexts);
  o["modules"] = MapObject(e.Modules);
  o["sdk"] = bj::object{{"name", kClientName}, {"version", sdk_version}};
  // An error report goes out whatever text its log record carries.
  return base::json::SerializeRepaired(std::move(o));
}

std::string EnvelopeOf(const Event& e, std::string_view sdk_version, base::SysTime sent_at) {
  std::string payload = EventJSON(e, sdk_version);
  bj::object head;
  head["event_id"] = e.EventID;
  head["sent_at"] = base::FormatRFC3339UTC(sent_at);
  bj::object item;
  item["type"] = "event";
  // The length is the payload's byte count, which is why the payload is serialized first. A
  // 120-byte payload gives "length":120, and the body is header, item and payload, each ended by
  // \n.
  item["length"] = payload.size();
  return base::json::SerializeRepaired(std::move(head)) + "\n" +
         base::json::SerializeRepaired(std::move(item)) + "\n" + payload + "\n";
}

base::Result<std::unique_ptr<Client>> Client::Start(Options opts) {
  auto dsn = ParseDsn(opts.DSN);
  if (!dsn) return base::Fail(dsn.error());
  // An empty transport falls back to HTTP with the send timeout. A capacity of 0 becomes 1, so
  // Capture can queue anything at all.
  if (!opts.Transport) opts.Transport = HttpTransport(opts.SendTimeout);
  if (opts.QueueCapacity == 0) opts.QueueCapacity = 1;
  std::unique_ptr<Client> c(new Client(std::move(opts), std::move(*dsn)));
  // The thread holds a raw pointer, which stays valid because the destructor joins the thread
  // before the members go away.
  c->thread_ = std::thread([p = c.get()] { p->Run(); });
  return c;
}

Client::Client(Options opts, DSN dsn)
    : opts_(std::move(opts)),
      dsn_(std::move(dsn)),
      hostname_(base::HostName()),
      ctx_(base::Context::Background()->Child()) {}

Client::~Client() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    // Queued envelopes are dropped, not sent, and Run leaves on stop_ before taking another.
    queue_.clear();
  }
  cv_.notify_all();
  // Unblocks a post that waits for a server that does not answer.
  ctx_->Cancel();
  // The join comes after the cancel, so a hanging post ends first; the thread then sees stop_ and
  // leaves Run.
  if (thread_.joinable()) thread_.join();
}

void Client::Capture(Event e) {
  if (e.EventID.empty()) e.EventID = NewEventID();
  // A default SysTime means no time was set; any other timestamp is kept.
  if (e.Timestamp == base::SysTime{}) e.Timestamp = std::chrono::system_clock::now();
  e.Release = opts_.Release;
  e.Environment = opts_.Environment;
  e.ServerName = hostname_;
  // BeforeSend runs after release, environment and server name are set, so it sees them and may
  // change them.
  if (opts_.BeforeSend) e = opts_.BeforeSend(std::move(e));
  // Serializing before taking mu_ keeps JSON work out of the critical section, so an event that is
  // later dropped has still been serialized.
  std::string body = EnvelopeOf(e, opts_.Version, std::chrono::system_clock::now());
  {
    std::lock_guard lk(mu_);
    // The post under way has already left the queue, so with capacity 3 one envelope can be in
    // flight and three can wait; the next is dropped without notice.
    if (stop_ || queue_.size() >= opts_.QueueCapacity) return;
    queue_.push_back(std::move(body));
  }
  cv_.notify_all();
}

bool Client::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // Since stop_ alone also satisfies the predicate, the test is repeated. After a stop, the result
  // is true only if nothing is queued and nothing is in flight.
  return cv_.wait_for(lk, timeout, [this] { return stop_ || (queue_.empty() && !busy_); }) &&
         queue_.empty() && !busy_;
}

std::optional<base::Error> Client::LastFailure() const {
  std::lock_guard lk(mu_);
  return last_failure_;
}

void Client::Run() {
  const std::string url = dsn_.EnvelopeURL();
  const std::string client = std::string(kClientName) + "/" + opts_.Version;
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/x-sentry-envelope"},
      {"User-Agent", client},
      {"X-Sentry-Auth", dsn_.AuthHeader(client)},
  };
  std::unique_lock lk(mu_);
  for (;;) {
    // Checking stop_ before the queue means nothing more is posted once the destructor has begun.
    cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
    if (stop_) break;
    Post post{url, headers, std::move(queue_.front())};
    queue_.pop_front();
    busy_ = true;
    // The network call runs without the lock, so Capture and Flush are not held up. busy_ tells
    // Flush that work remains although the queue is empty.
    lk.unlock();
    // A failed post is dropped: reports are best effort and never retried.
    auto sent = opts_.Transport(ctx_, post);
    lk.lock();
    // Only the latest failure is kept, and a later success does not clear it.
    if (!sent) last_failure_ = sent.error();
    busy_ = false;
    cv_.notify_all();
  }
  // Resetting busy_ and notifying on the way out wakes any Flush still waiting.
  busy_ = false;
  cv_.notify_all();
}

}  // namespace errreport
