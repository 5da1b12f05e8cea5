// Browser mode: the settings page and its methods served over HTTP on
// 127.0.0.1, for machines without a desktop and for tests in a browser.
//
// The address handed to the browser carries a one-time launch code:
//   GET  /CODE/          spends the code: a session cookie (HttpOnly,
//                        SameSite=Strict, Path=/, random) and a page that
//                        goes on to "/" (meta refresh)
// and everything else needs that cookie:
//   GET  /               the page, with a <script src="bridge.js"> added
//   GET  /bridge.js      the bridge that defines window.velpadro
//   GET  /NAME           any other file of the page folder, by its type
//   POST /call/Method    a JSON array of arguments -> 200 and the JSON
//                        result, or 400 and {"error": "<text>"}; an unknown
//                        method -> 404
//   GET  /events         Server-Sent Events ("select-tab")
//
// A spent or unknown code, or a request with no valid cookie, answers 404
// with an empty body (a spent code with a valid cookie goes to "/" again);
// a Host other than 127.0.0.1:PORT or localhost:PORT answers 403, and so
// does a POST whose Origin is not the page's own (or that has two). The
// code opens one session and is worthless afterwards. On Linux the shell
// hands it to the browser in a private file, never on a command line (which
// any local user can read, and race the browser to). On Windows the address
// goes on the browser's command line (Edge's --app= takes no file that
// leads on); there only the user's own processes and administrators read a
// process's command line, and the code is spent by the first request.
//
// On Linux a connection takes one of the request slots only once its
// request line and headers have arrived, within HeaderTimeout, carrying an
// unspent code or a valid cookie; until then it is one descriptor watched
// by the accept thread, so clients that trickle bytes hold no slot and no
// thread. On Windows each connection has a thread of its own from the
// start, MaxPending of them at most, and its whole request must arrive
// within ReadTimeout.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "settingsui/app.h"
#include "settingsui/page.h"

namespace settingsui {

struct BrowserOptions {
  // The page's files; unset: the embedded ones.
  AssetLookup Page;
  // The first launch code (URL()); empty: 32 random lower-case hex
  // characters.
  std::string Token;
  // Largest request body accepted (413 above it).
  size_t MaxBody = 1 << 20;
  // Requests handled at once; an admitted request beyond them is answered
  // 503.
  int MaxRequests = 16;
  // Event streams open at once; a stream beyond them is answered 503.
  int MaxStreams = 8;
  // Connections whose headers are still arriving; the oldest is dropped
  // for a new one beyond this.
  int MaxPending = 256;
  // Time from the connection to the end of its headers.
  std::chrono::milliseconds HeaderTimeout{5000};
  // Time allowed to send a whole admitted request.
  std::chrono::milliseconds ReadTimeout{10000};
  // Time allowed to write an answer or an event to one stream.
  std::chrono::milliseconds WriteTimeout{10000};
};

class BrowserServer {
 public:
  // Listens on 127.0.0.1 at a port the system picks and serves `app` (which
  // must outlive the server) on threads of its own.
  static base::Result<std::unique_ptr<BrowserServer>> Start(App& app, BrowserOptions opts);
  // Stops accepting, ends the event streams and waits for every request.
  virtual ~BrowserServer() = default;

  // "http://127.0.0.1:PORT/CODE/" with the first launch code.
  virtual std::string URL() const = 0;
  // The same with a new launch code, for a later launch that opens the page
  // again (the first one may be spent).
  virtual base::Result<std::string> NewLaunchURL() = 0;
  virtual int Port() const = 0;
  // Sends an event to every open event stream; safe from any thread.
  virtual void Emit(const std::string& event, const boost::json::array& args) = 0;
  // Event streams open now.
  virtual int StreamCount() const = 0;
  // Returns true once the page has gone: no event stream open for `grace`
  // after one was (a reload opens the next one at once), or none at all
  // within `first` of the start or of the last NewLaunchURL. False once
  // StopWaiting was called (or the server is going).
  // `at` (when not null) receives Changes() as it was at that moment.
  virtual bool WaitUntilPageGone(std::chrono::milliseconds grace, std::chrono::milliseconds first,
                                 uint64_t* at = nullptr) = 0;
  // Counts the event streams opened and closed and the new launch addresses
  // so far: a caller that saw the page gone at Changes() == n knows that
  // nothing came since while it is still n.
  virtual uint64_t Changes() const = 0;
  // Ends a WaitUntilPageGone, now or later; safe from any thread.
  virtual void StopWaiting() = 0;
};

// 32 lower-case hex characters from the system's random source.
base::Result<std::string> RandomToken();

// The name of the session cookie.
inline constexpr char kSessionCookie[] = "velpadro_session";

}  // namespace settingsui
