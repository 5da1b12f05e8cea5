// The client of the app's REST API under /agent/api.
//
// It is used directly against the app server (pairing and the pairing
// check) and, from the tray and the settings window, through the service's
// API socket (apiproxy::Transport), which forwards allowed calls with the
// service's token.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"
#include "printing/settings.h"

namespace appapi {

// Sends one request and returns the answer, or a transport error when no
// answer arrived. `max_body` is the most answer body the caller wants; a
// transport may fail on a longer one. Must be safe to call from several
// threads at once.
using HttpFunc = std::function<base::Result<net::HttpResponse>(
    const base::ContextPtr& ctx, const net::HttpRequest& req, size_t max_body)>;

// An HttpFunc over TCP or TLS (net::HttpDo) with `timeout` per request.
// Up to `max_redirects` redirects are followed; with 0, a 3xx answer is
// returned as it came.
HttpFunc HttpClient(std::chrono::milliseconds timeout, int max_redirects = 10);

inline constexpr std::chrono::milliseconds kDefaultTimeout{60000};

// Every failure of a Client operation.
struct Error {
  int Status = 0;                  // HTTP status of the app's answer; 0 when none arrived
  std::string Code;                // short snake_case code
  int Line = 0;                    // line the app gives with some codes; 0 when none
  std::optional<base::Error> Err;  // the cause, if any

  // Code alone, or "<Code>: <cause>".
  std::string Message() const;
  // The same as a base::Error: that text, carrying Code and wrapping Err.
  base::Error ToError() const;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The code the settings window shows: "<code>:<line>" when Line > 0, else
// the code.
std::string WindowCode(const Error& err);
// For a failure that is not a Client error: "network".
std::string WindowCode(const base::Error& err);

// The app's record of this computer.
struct Computer {
  std::string Name;             // "name"
  std::string Hostname;         // "hostname"
  bool NameOverridden = false;  // "nameOverridden"
  bool operator==(const Computer&) const = default;
};

// One kind of document of the shop and how it prints on this computer.
struct Document {
  std::string ID;                            // "id"
  std::map<std::string, std::string> Name;   // "name": language code -> text
  std::optional<printing::Paper> PaperSize;  // "paperSize"; null when none
  std::string State;                         // "state": "on", "off", "setup_needed"...
  bool Configured = false;                   // "configured"
  printing::Settings Printer;                // "printer"
  bool operator==(const Document&) const = default;
};

boost::json::object ComputerToJSON(const Computer& c);
base::Result<Computer> ComputerFromJSON(const boost::json::value& v);
boost::json::object DocumentToJSON(const Document& d);
base::Result<Document> DocumentFromJSON(const boost::json::value& v);

// What Documents answers.
struct DocumentList {
  appapi::Computer Computer;
  std::vector<Document> Documents;
};

// A test page: the PDF and the name of the order it was made from.
struct TestPage {
  std::string PDF;
  std::string Order;
};

// The outcome of pairing: this computer's new token and its name in the app.
struct Paired {
  std::string Token;
  std::string Computer;
};

// The client. Read-only once built; several requests may run at once.
struct Client {
  // Scheme, host and optional path prefix; trailing slashes are ignored.
  std::string BaseURL;
  // Sent as "Authorization: Bearer <Token>" when not empty. Never logged.
  std::string Token;
  // How requests are sent; unset: HttpClient(kDefaultTimeout).
  HttpFunc HTTP;

  // GET /agent/api/documents.
  Result<DocumentList> Documents(const base::ContextPtr& ctx) const;
  // PUT /agent/api/computer with {"name": name}.
  Result<Computer> RenameComputer(const base::ContextPtr& ctx, const std::string& name) const;
  // PUT /agent/api/documents/{id}/printer with the settings.
  Result<Document> SavePrinter(const base::ContextPtr& ctx, const std::string& id,
                               const printing::Settings& s) const;
  // POST /agent/api/documents/{id}/test-print; no body when paper.name is
  // empty. The answer must be a PDF.
  Result<TestPage> TestPDF(const base::ContextPtr& ctx, const std::string& id,
                           const printing::Paper& paper) const;
  // POST /agent/api/pair, never with a token, the code trimmed of white
  // space. The answer must carry a token of at least 20 bytes.
  Result<Paired> Pair(const base::ContextPtr& ctx, std::string_view code,
                      const std::string& computer_name) const;
  // POST /local/pair to the service's own pairing route; any status below
  // 300 is success.
  Status PairThroughService(const base::ContextPtr& ctx, std::string_view code) const;

 private:
  Result<net::HttpResponse> Send(const base::ContextPtr& ctx, const std::string& method,
                                 const std::string& path,
                                 const std::optional<boost::json::value>& body,
                                 size_t max_body) const;
};

// `id` escaped as one URL path segment ("/" and every other reserved
// character percent-encoded).
std::string EscapeSegment(std::string_view id);
// `s` decoded as a URL query component (%XX escapes, "+" as a space);
// empty when it does not decode.
std::string QueryUnescape(std::string_view s);

}  // namespace appapi
