// The client side of the service's API endpoint (the Unix socket on Linux,
// the named pipe on Windows), for the tray and the settings window: an
// appapi::HttpFunc that sends each request over its own connection.
#pragma once

#include <chrono>
#include <string>

#include "appapi/client.h"
#include "appapi/servicedown.h"

namespace apiproxy {

struct Transport {
  // The socket or pipe; empty: SocketPath().
  std::string Path;
  // Time limit of one exchange; zero: 60 seconds.
  std::chrono::milliseconds Timeout{0};
  // Connect attempts while the endpoint is busy; zero: 20.
  int DialAttempts = 0;

  // One exchange over a new connection. When the endpoint is busy (every
  // slot of the socket's backlog taken; every pipe instance taken),
  // connecting is tried again after at most 100 ms, DialAttempts attempts in
  // all; any other failure (no such endpoint: the service is stopped) ends
  // at once. Every failure is tagged appapi::kErrServiceDown and reads "the
  // Velpadro service does not answer: <cause>".
  base::Result<net::HttpResponse> RoundTrip(const base::ContextPtr& ctx,
                                            const net::HttpRequest& req, size_t max_body) const;

  // RoundTrip as a Client's HTTP.
  appapi::HttpFunc Func() const;

 private:
  // One exchange of `req` (already marked "Connection: close") on this
  // platform's endpoint, with the busy retries above; the error unwrapped.
  base::Result<net::HttpResponse> Exchange(const base::ContextPtr& ctx, const net::HttpRequest& req,
                                           size_t max_body, std::chrono::milliseconds timeout,
                                           int attempts) const;
};

// Connect attempts and the wait between them when the endpoint is busy.
inline constexpr int kDialAttempts = 20;
inline constexpr std::chrono::milliseconds kDialRetry{100};

// The base URL of a Client that goes through the service: the host name is
// never looked up, the service ignores it.
inline constexpr char kServiceBaseURL[] = "http://velpadro-service";

}  // namespace apiproxy
