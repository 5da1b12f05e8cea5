// What the browser mode's servers share on every platform: the launch codes
// and sessions, the answer to each request, the event messages, and the
// watch on the page's event streams. The platform servers (browser_posix.cc,
// browser_windows.cc) only accept connections, read requests and write the
// answers this gives. Internal to settingsui.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/httpserve.h"
#include "settingsui/app.h"
#include "settingsui/browser.h"

namespace settingsui::internal {

// The largest request head (line and headers) a connection may send.
inline constexpr size_t kMaxHead = 64 * 1024;

// What a server reads of a request head to decide whether it deserves a
// slot: the target and the Cookie headers. The request is parsed again, in
// full, by the thread that serves it.
struct Head {
  std::string Target;
  std::vector<std::string> Cookies;
};
// `raw`: the request line and headers, up to (not counting) the empty line.
std::optional<Head> ParseHead(std::string_view raw);

// The head of an event stream's answer, and its first comment.
inline constexpr std::string_view kEventStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n: open\n\n";

// One event as the stream carries it ("event: NAME\ndata: JSON\n\n"), or
// nullopt when the arguments cannot be written.
std::optional<std::string> EventMessage(const std::string& event, const boost::json::array& args);

// {"error": text} with `status`.
net::ServerResponse ErrorAnswer(int status, std::string_view text);

class Site {
 public:
  // `opts.Page` and `opts.Token` are filled in by Init when unset.
  Site(App& app, BrowserOptions& opts) : app_(app), opts_(opts) {}
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // Once the port is known: the first launch code and the page's files.
  base::Status Init(int port);

  std::string URL() const;
  base::Result<std::string> NewLaunchURL();

  // Whether a head deserves a slot: it carries a launch code not yet spent,
  // or the cookie of a session.
  bool Admitted(const Head& h) const;
  // Whether `req` opens the event stream (and may).
  bool IsEventStream(const net::ServerRequest& req) const;
  // The answer to any other request.
  net::ServerResponse Handle(const net::ServerRequest& req);

  // The servers report each event stream that opens and closes, and Stop.
  void StreamOpened();
  void StreamClosed();
  int StreamCount() const;
  // Ends WaitUntilPageGone (the process is stopping).
  void Stop();
  // Returns true once the page has gone: no event stream open for `grace`
  // after one was, or none at all within `first` of the start or of the
  // last NewLaunchURL. False when Stop was called first. `at` (when not
  // null) receives Changes() as it was when the page was found gone.
  bool WaitUntilPageGone(std::chrono::milliseconds grace, std::chrono::milliseconds first,
                         uint64_t* at = nullptr);
  // Counts the event streams opened and closed and the launches so far.
  uint64_t Changes() const;

 private:
  bool HostAllowed(const net::ServerRequest& req) const;
  bool OriginAllowed(const net::ServerRequest& req) const;
  bool Authorized(const net::ServerRequest& req) const;
  bool HasSession(const std::vector<std::string>& values) const;
  std::optional<std::string> CodeOf(std::string_view path) const;
  bool Spend(const std::string& code);
  base::Result<std::string> NewSession();
  net::ServerResponse Launch(const net::ServerRequest& req, const std::string& code);

  App& app_;
  BrowserOptions& opts_;
  int port_ = 0;

  mutable std::mutex auth_mu_;
  std::deque<std::string> codes_;     // guarded by auth_mu_: launch codes not yet spent
  std::deque<std::string> sessions_;  // guarded by auth_mu_: session cookie values

  mutable std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  int streams_ = 0;       // guarded by watch_mu_: event streams open now
  bool stopped_ = false;  // guarded by watch_mu_
  bool awaiting_ = true;  // guarded by watch_mu_: a launch not yet followed by a stream
  uint64_t changes_ = 0;  // guarded by watch_mu_: streams opened or closed, launches
};

}  // namespace settingsui::internal
