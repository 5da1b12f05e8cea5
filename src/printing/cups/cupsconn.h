// Connections of our own to cupsd: IPP over HTTP on its local socket (or a
// TCP address), with a time limit on every request; shared by the spooler
// queries and the event watch. Internal to the module.
//
// We speak IPP ourselves rather than through libcups: the library and what
// it loads with it (GnuTLS, Kerberos, Avahi, D-Bus) held a third of the
// idle agent's resident memory, for the handful of requests below. lp, which
// prints, still comes with CUPS.
//
// Scope: the local cupsd, over its Unix socket or plain TCP (localhost, or
// the ServerName of client.conf). Logins: PeerCred on the local socket and
// the local certificate cupsd leaves for root on this machine; nothing
// else. Refused: TLS (no upgrade, no ipps; a server that requires
// encryption fails the request), Basic and Negotiate logins (an HTTP 401
// asking for them is an error), redirects. The server is not trusted
// further than that: every answer must be to the request sent (its request
// ID), within the request's time limit (decoding included), kMaxBody and
// the limits of ipp::Decode; a connection with anything more on it is not
// used again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "net/dial.h"
#include "printing/cups/ipp.h"

namespace printing::cupsconn {

// Connect time limit, and the time one request to cupsd may take.
inline constexpr auto kConnectLimit = std::chrono::seconds(2);
inline constexpr auto kRequestLimit = std::chrono::seconds(2);
// An answer's body larger than this is refused: 19 times the largest answer
// measured (see the limits in ipp.h).
inline constexpr size_t kMaxBody = 8 * 1024 * 1024;

// Where the print server is, as the CUPS commands find it: CUPS_SERVER, else
// ServerName in ~/.cups/client.conf or the system's client.conf, else the
// local socket when it exists, else localhost. A name that starts with "/"
// is a local socket; "host:port" names a port, else IPP_PORT or 631.
struct Server {
  std::string Host;
  int Port = 631;

  bool IsLocalSocket() const { return !Host.empty() && Host[0] == '/'; }
  bool operator==(const Server&) const = default;
};
Server CurrentServer();
// The name requests are made under: CUPS_USER, else the login name.
std::string User();

// A document sent after a request's attributes, read piece by piece as it
// is sent, so that it never has to be held whole in memory.
struct Upload {
  uint64_t Size = 0;  // its octets in all
  // Puts the next octets into `buf` (at most `n`) and returns how many; 0
  // only at its end. An error ends the request.
  std::function<base::Result<size_t>(char* buf, size_t n)> Read;
};

class Conn {
 public:
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects to `server`.
  static base::Result<std::unique_ptr<Conn>> Open(Server server = CurrentServer());

  const Server& To() const { return server_; }

  // Sends `req` (its request ID is set here) to `resource` and reads and
  // decodes the response within `limit`. Fails when there is no answer in
  // time, the connection breaks, the HTTP status is not 200, or the answer
  // is to another request ID or past the limits of ipp::Decode; a response
  // with an IPP error status is returned as it is (see Failed). A
  // connection the server closed since the last request is opened again,
  // and the request sent again when nothing of an answer came; one with
  // anything on it besides the answer is not used again.
  base::Result<ipp::Message> Do(ipp::Message req, std::string_view resource,
                                std::chrono::nanoseconds limit = kRequestLimit);

  // Sends `req` followed by `doc` to `resource` and reads the response
  // before `deadline`; results as for Do. The document goes out only after
  // the server has agreed to take the request (HTTP "Expect:
  // 100-continue"), and a request is never sent twice once any of its
  // document went out: a kept connection that the server closed while it
  // was idle is replaced before the request is sent.
  base::Result<ipp::Message> DoUpload(ipp::Message req, std::string_view resource,
                                      const Upload& doc,
                                      std::chrono::steady_clock::time_point deadline);

  // Ends a request in progress on another thread at once (its read fails);
  // the connection is of no further use.
  void Shutdown();

  // Whether the last request ran past its time limit.
  bool TimedOut() const { return timed_out_; }
  // Whether the last request failed for the connection (no answer, a
  // broken connection, an HTTP error) rather than in IPP.
  bool Broken() const { return broken_; }

 private:
  explicit Conn(Server server) : server_(std::move(server)) {}

  base::Status Connect(std::chrono::steady_clock::time_point deadline);
  struct Response {
    int Status = 0;
    std::string Authenticate;  // WWW-Authenticate
    std::string Body;
  };
  // One HTTP exchange; `answered` tells whether any of a response came.
  base::Result<Response> Exchange(std::string_view request,
                                  std::chrono::steady_clock::time_point deadline, bool& answered);
  // The Authorization value for a server that asked with `challenge`, or "".
  std::string Authorization(std::string_view challenge) const;
  // Whether `resp` asks for a login this connection can give: it is then
  // kept for every later request, and the request is sent again with it.
  // Asked once per request (`asked`).
  bool TakeLogin(const Response& resp, bool& asked);
  // The IPP answer to request `id` that `resp` carries, decoded before
  // `deadline`: an HTTP status other than 200 fails, and running out of time
  // fails with `late`.
  base::Result<ipp::Message> Answer(const Response& resp, uint32_t id,
                                    std::chrono::steady_clock::time_point deadline,
                                    base::Error late);
  // The head of a POST of `length` bytes to `resource`, with the login the
  // server asked for, if any.
  std::string RequestHead(std::string_view resource, std::string_view host, uint64_t length,
                          bool expect_continue) const;
  base::Status WriteAll(std::string_view data, std::chrono::steady_clock::time_point deadline);
  // The IPP answer in `body` when it answers request `id`, decoded before
  // `deadline`; else an error, and the connection is not used again.
  base::Result<ipp::Message> DecodeAnswer(std::string_view body, uint32_t id,
                                          std::chrono::steady_clock::time_point deadline);
  // More octets into in_; fails at the deadline or at the end of the stream.
  base::Status ReadMore(std::chrono::steady_clock::time_point deadline);
  base::Result<std::string> ReadLine(std::chrono::steady_clock::time_point deadline);
  base::Result<std::string> ReadExactly(size_t n, std::chrono::steady_clock::time_point deadline);
  // Whether a kept connection has something to read while no request is
  // under way: the server closed it, or sent what nobody asked for.
  bool StrayInput();
  // Writes `doc` whole, piece by piece.
  base::Status SendUpload(const Upload& doc, std::chrono::steady_clock::time_point deadline);

  Server server_;
  base::Mutex fd_mu_;  // guards stream_ against Shutdown from another thread
  std::optional<net::Stream> stream_;
  bool shut_ GUARDED_BY(fd_mu_) = false;  // Shutdown was called
  std::string in_;                        // read and not yet used
  std::string authorization_;             // sent with every request once the server asked
  bool reusable_ = false;                 // the server keeps the connection open
  bool used_ = false;                     // a request on the connection was answered
  uint32_t next_id_ = 1;
  bool timed_out_ = false;
  bool broken_ = false;
};

// Whether a response's status is an error.
inline bool Failed(const ipp::Message& resp) { return !ipp::IsSuccess(resp.Code); }
// The error a failed response names: its status-message, else its status.
base::Error StatusError(const ipp::Message& resp);

// Connections kept between the frequent small queries (a job's state, the
// printers' state): opening one costs a connect here and a new client at
// cupsd for every request. Each is kept with the server it goes to, so a
// change of server (CUPS_SERVER) never reuses one to the old server. A
// connection goes back only after a request on it succeeded.
class Pool {
 public:
  static constexpr size_t kKept = 4;

  static Pool& Get() {
    static Pool* p = new Pool();  // lives as long as the process
    return *p;
  }

  // A kept connection to the current server, or a new one.
  base::Result<std::unique_ptr<Conn>> Take();
  void Put(std::unique_ptr<Conn> c);

 private:
  base::Mutex mu_;
  std::vector<std::unique_ptr<Conn>> kept_ GUARDED_BY(mu_);
};

// Runs `request` (Conn& -> base::Result<T>) on a kept connection or a new
// one, and keeps the connection when the request succeeded.
template <typename F>
auto WithConn(F request) -> decltype(request(std::declval<Conn&>())) {
  auto conn = Pool::Get().Take();
  if (!conn) return base::Fail(conn.error());
  auto r = request(**conn);
  if (r) Pool::Get().Put(std::move(*conn));
  return r;
}

// Sends `req` and fails for a response with an error status as well.
base::Result<ipp::Message> Ask(Conn& conn, ipp::Message req, std::string_view resource);

// "/printers/<name>", the name escaped as a URI path segment, and the same
// as "ipp://localhost/printers/<name>".
std::string PrinterPath(std::string_view name);
std::string PrinterURI(std::string_view name);

}  // namespace printing::cupsconn
