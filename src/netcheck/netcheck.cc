/*
 * Works out why the session failed by probing the app server's "/livez" address and the internet
 * probes all at once, and sorts failure messages into kinds. ConnectionCheck::Run decides under
 * mu_ whether a diagnosis is due and starts it on worker_. That worker clears running_ when it
 * ends. Wait and the destructor join whichever thread worker_ holds.
 */
#include "netcheck/netcheck.h"

#include <future>
#include <utility>

#include "base/text.h"
#include "buildinfo.h"

namespace netcheck {

// Splits the built-in list on ';', trims each entry and skips empty ones: " a ; ;b" gives {"a",
// "b"}.
std::vector<std::string> InternetChecks() {
  std::vector<std::string> out;
  std::string_view all = buildinfo::kInternetProbes;
  while (!all.empty()) {
    size_t semi = all.find(';');
    std::string_view one = base::TrimSpace(all.substr(0, semi));
    if (!one.empty()) out.emplace_back(one);
    // npos + 1 wraps to 0, so without this break the last entry would be added forever.
    if (semi == std::string_view::npos) break;
    all.remove_prefix(semi + 1);
  }
  return out;
}

HttpClient Checker::ProbeClient() const {
  if (Client) return Client;
  return [](const base::ContextPtr& ctx, const net::HttpRequest& req) {
    net::HttpOptions opts;
    opts.Timeout = kProbeTimeout;
    return net::HttpDo(ctx, req, opts);
  };
}

Checker::Answer Checker::Status(const base::ContextPtr& ctx, const std::string& url) const {
  net::HttpRequest req;
  req.Method = "GET";
  req.URL = url;
  auto resp = ProbeClient()(ctx, req);
  // A transport failure gives Status 0 and Answered false.
  if (!resp) return {};
  return {resp->Status, true};
}

std::string Checker::Diagnose(const base::ContextPtr& ctx, std::string_view base_url) const {
  std::vector<std::string> probes = Internet.empty() ? InternetChecks() : Internet;
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string health = std::string(base_url) + "/livez";

  // Every future is waited on below before returning, so capturing ctx, health and probes by
  // reference stays valid.
  auto server = std::async(std::launch::async, [&] { return Status(ctx, health); });
  std::vector<std::future<bool>> internet;
  internet.reserve(probes.size());
  for (const auto& url : probes) {
    internet.push_back(std::async(std::launch::async, [this, &ctx, &url] {
      Answer a = Status(ctx, url);
      return a.Answered && a.Status >= 200 && a.Status <= 299;
    }));
  }

  Answer s = server.get();
  bool online = false;
  // get() comes first so each probe's result is collected even after one has already succeeded.
  for (auto& f : internet) online = f.get() || online;

  // The server's own answer decides first; the internet probes matter only when it did not answer.
  if (s.Answered && s.Status == 200) return std::string(status::kConnectionBlocked);
  if (s.Answered) return std::string(status::kServerError);
  if (online) return std::string(status::kServerUnreachable);
  return std::string(status::kNoInternet);
}

std::string FailureKind(const base::Error* err) {
  if (err == nullptr) return "";
  std::string msg = base::AsciiLower(err->Message());
  auto has = [&msg](std::string_view s) { return msg.find(s) != std::string::npos; };
  // Checked first, so a refused upgrade counts as answered even if its message also names a
  // network cause.
  if (has("status code")) return "answered";
  if (has("no such host") || has("lookup")) return "dns";
  if (has("unreachable") || has("connectex") || has("wsarecv") || has("wsasend") || has("pong") ||
      has("closed network connection")) {
    return "network";
  }
  return "other";
}

ConnectionCheck::~ConnectionCheck() { Wait(); }

void ConnectionCheck::Run(const base::ContextPtr& ctx, const std::string& base_url,
                          const base::Error* err, std::shared_ptr<status::Board> board,
                          const base::Logger& log) {
  std::thread finished;
  {
    std::lock_guard lock(mu_);
    std::string kind = FailureKind(err);
    bool change = kind != kind_;
    kind_ = std::move(kind);
    // Lock order: this check's lock, then the board's.
    if (change) board->ClearFinding();
    // A running diagnosis is not restarted, but kind_ and the cleared finding above still take
    // effect.
    if (running_) return;
    auto t = Now();
    // For example, a same-kind failure 10s after the last start returns here; one 20s after starts
    // a diagnosis.
    if (!change && last_ && t - *last_ < kConnectionCheckEvery) return;
    running_ = true;
    last_ = t;
    // The previous diagnosis has cleared running_, so its thread is ending.
    finished = std::move(worker_);
    worker_ = std::thread([this, ctx, base_url, board = std::move(board), log] {
      std::string finding = Checker.Diagnose(ctx, base_url);
      if (!ctx->Done()) {
        log.Info("Connection check", {{"result", finding}});
        board->Refine(finding);
      }
      std::lock_guard lock(mu_);
      running_ = false;
    });
  }
  if (finished.joinable()) finished.join();
}

void ConnectionCheck::Connected() {
  std::lock_guard lock(mu_);
  // Makes the next Run see a change, unless that failure's kind is also "".
  kind_.clear();
}

void ConnectionCheck::Wait() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    // Joined outside the lock, since the worker needs mu_ to finish.
    t = std::move(worker_);
  }
  if (t.joinable()) t.join();
}

}  // namespace netcheck
