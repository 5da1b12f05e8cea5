// Browser mode: the settings page and its methods served over HTTP on
// 127.0.0.1, for machines without a desktop and for tests in a browser.
//
//   GET  /TOKEN/             the page, with the bridge script added
//   GET  /TOKEN/favicon.svg  its icon
//   POST /TOKEN/call/Method  a JSON array of arguments -> 200 and the JSON
//                            result, or 400 and {"error": "<text>"}; an
//                            unknown method -> 404
//   GET  /TOKEN/events       Server-Sent Events ("select-tab")
//
// Anything without the right token answers 404 with an empty body; a Host
// other than 127.0.0.1:PORT or localhost:PORT answers 403, and so does a
// POST whose Origin is present and not the page's own.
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
  // The per-launch secret in every path; empty: 32 random lower-case hex
  // characters.
  std::string Token;
  // Largest request body accepted (413 above it).
  size_t MaxBody = 1 << 20;
  // Requests handled at once; a connection beyond them is answered 503.
  int MaxRequests = 16;
  // Event streams open at once; a stream beyond them is answered 503.
  int MaxStreams = 8;
  // Time allowed to send a whole request.
  std::chrono::milliseconds ReadTimeout{10000};
};

class BrowserServer {
 public:
  // Listens on 127.0.0.1 at a port the system picks and serves `app` (which
  // must outlive the server) on threads of its own.
  static base::Result<std::unique_ptr<BrowserServer>> Start(App& app, BrowserOptions opts);
  // Stops accepting, ends the event streams and waits for every request.
  virtual ~BrowserServer() = default;

  // "http://127.0.0.1:PORT/TOKEN/".
  virtual std::string URL() const = 0;
  virtual int Port() const = 0;
  // Sends an event to every open event stream; safe from any thread.
  virtual void Emit(const std::string& event, const boost::json::array& args) = 0;
  // Event streams open now.
  virtual int StreamCount() const = 0;
};

// 32 lower-case hex characters from the system's random source.
base::Result<std::string> RandomToken();

}  // namespace settingsui
