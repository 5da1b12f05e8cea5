// The client side of the service's API socket, for the tray and the
// settings window: an appapi::HttpFunc that sends each request over its own
// connection to the socket.
#pragma once

#include <chrono>
#include <string>

#include "appapi/client.h"
#include "appapi/servicedown.h"

namespace apiproxy {

struct Transport {
  // The socket; empty: SocketPath().
  std::string Path;
  // Time limit of one exchange; zero: 60 seconds.
  std::chrono::milliseconds Timeout{0};
  // Connect attempts while the socket's backlog is full; zero: 20.
  int DialAttempts = 0;

  // One exchange over a new connection. When every slot of the socket's
  // backlog is taken, connecting is tried again 100 ms later, DialAttempts
  // attempts in all; any other failure ends at once. Every failure is tagged
  // appapi::kErrServiceDown and reads "the Velpadro service does not answer: <cause>".
  base::Result<net::HttpResponse> RoundTrip(const base::ContextPtr& ctx,
                                            const net::HttpRequest& req, size_t max_body) const;

  // RoundTrip as a Client's HTTP.
  appapi::HttpFunc Func() const;
};

// The base URL of a Client that goes through the service: the host name is
// never looked up, the service ignores it.
inline constexpr char kServiceBaseURL[] = "http://velpadro-service";

}  // namespace apiproxy
