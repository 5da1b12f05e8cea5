/*
 * The agent's client for the app server's API. Send builds every request: it serializes any JSON
 * body, joins the base URL without trailing slashes to the path, and adds the token, protocol,
 * computer-name and content-type headers. Transport failures become "network" or "service_down",
 * and statuses of 300 and above become the server's error answer. The typed calls then decode the
 * body, and any decode failure becomes "server_error". JSON helpers convert computers and
 * documents, finding keys with FindFold.
 */
#include "appapi/client.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "appapi/servicedown.h"
#include "base/hostname.h"
#include "base/json.h"
#include "base/protocol.h"
#include "base/text.h"
#include "net/statuscodes.h"

namespace appapi {
namespace bj = boost::json;
namespace {

// Answer size caps by kind: error bodies 4 KiB, JSON answers 1 MiB, test PDFs 32 MiB, pairing
// answers 64 KiB.
constexpr size_t kErrorAnswerLimit = 4096;
constexpr size_t kJSONAnswerLimit = 1 << 20;
constexpr size_t kPDFAnswerLimit = 32u << 20;
constexpr size_t kPairAnswerLimit = 64 << 10;
// A pairing token shorter than this counts as a bad answer.
constexpr size_t kMinTokenLength = 20;

// Builds an error from a code, an optional cause and a status, which stays 0 when no response was
// received.
Error CodeError(std::string code, std::optional<base::Error> cause = std::nullopt, int status = 0) {
  Error e;
  e.Status = status;
  e.Code = std::move(code);
  e.Err = std::move(cause);
  return e;
}

// The app's error answer: {"error": code, "line": n}; anything that does not
// decode counts as no code.
Error ErrorAnswer(const net::HttpResponse& resp) {
  Error e;
  e.Status = resp.Status;
  std::string_view body = resp.Body;
  // Only the first 4096 bytes are parsed, so a longer body fails to decode and yields no code.
  if (body.size() > kErrorAnswerLimit) body = body.substr(0, kErrorAnswerLimit);
  if (auto obj = base::json::ParseObject(body)) {
    std::string code;
    int line = 0;
    // Each key is read on its own, so a bad "line" keeps a good "error".
    (void)base::json::Read(*obj, "error", code);
    (void)base::json::Read(*obj, "line", line);
    e.Code = code;
    e.Line = line;
  }
  // Any answer without a code, such as an HTML page with status 502, gets "server_error" and keeps
  // its status.
  if (e.Code.empty()) e.Code = "server_error";
  return e;
}

// A missing or null key gives an empty object, so absent nested objects decode to defaults. Any
// other non-object value is an error naming its type.
base::Result<bj::object> ObjectAt(const bj::object& obj, std::string_view key) {
  const bj::value* v = base::json::FindFold(obj, key);
  if (v == nullptr || v->is_null()) return bj::object{};
  if (!v->is_object()) {
    return base::Failf("json: cannot unmarshal {} into field {} of type object",
                       base::json::TypeName(*v), key);
  }
  return v->as_object();
}

// Decodes the object at `key` with `from`. A missing field reaches `from` as an empty object and
// yields the type's defaults.
template <typename T, typename F>
base::Result<T> DecodeField(const bj::object& obj, std::string_view key, F from) {
  auto inner = ObjectAt(obj, key);
  if (!inner) return base::Fail(inner.error());
  return from(bj::value(std::move(*inner)));
}

}  // namespace

// Returns a transport that runs each request with the given timeout and redirect limit and the
// body limit passed per call.
HttpFunc HttpClient(std::chrono::milliseconds timeout, int max_redirects) {
  return [timeout, max_redirects](const base::ContextPtr& ctx, const net::HttpRequest& req,
                                  size_t max_body) {
    net::HttpOptions opts;
    opts.Timeout = timeout;
    opts.MaxRedirects = max_redirects;
    opts.MaxBody = max_body;
    return net::HttpDo(ctx, req, opts);
  };
}

std::string Error::Message() const {
  // Gives the code alone, or "code: cause" when there is a cause.
  if (!Err) return Code;
  return Code + ": " + Err->Message();
}

base::Error Error::ToError() const {
  // The returned error carries the code and chains the cause when there is one.
  if (!Err) return base::Error(Message()).WithCode(Code);
  return base::Error(Message(), *Err).WithCode(Code);
}

std::string WindowCode(const Error& err) {
  if (err.Line > 0) return err.Code + ":" + std::to_string(err.Line);
  return err.Code;
}

// A plain error has no server code and always shows as "network".
std::string WindowCode(const base::Error&) { return "network"; }

bj::object ComputerToJSON(const Computer& c) {
  bj::object o;
  o["name"] = c.Name;
  o["hostname"] = c.Hostname;
  o["nameOverridden"] = c.NameOverridden;
  return o;
}

base::Result<Computer> ComputerFromJSON(const bj::value& v) {
  if (!v.is_object()) {
    return base::Failf("json: cannot unmarshal {} into a computer", base::json::TypeName(v));
  }
  const bj::object& o = v.as_object();
  Computer c;
  // All three reads run before the loop checks them, and the first failure in order is returned.
  for (auto st : {base::json::Read(o, "name", c.Name), base::json::Read(o, "hostname", c.Hostname),
                  base::json::Read(o, "nameOverridden", c.NameOverridden)}) {
    if (!st) return base::Fail(st.error());
  }
  return c;
}

bj::object DocumentToJSON(const Document& d) {
  bj::object o;
  o["id"] = d.ID;
  bj::object names;
  for (const auto& [lang, text] : d.Name) names[lang] = text;
  o["name"] = std::move(names);
  // A missing paper size is written as null rather than left out.
  if (d.PaperSize) {
    o["paperSize"] = printing::PaperToJSON(*d.PaperSize);
  } else {
    o["paperSize"] = nullptr;
  }
  o["state"] = d.State;
  o["configured"] = d.Configured;
  o["printer"] = printing::SettingsToJSON(d.Printer);
  return o;
}

base::Result<Document> DocumentFromJSON(const bj::value& v) {
  if (!v.is_object()) {
    return base::Failf("json: cannot unmarshal {} into a document", base::json::TypeName(v));
  }
  const bj::object& o = v.as_object();
  Document d;
  // The scalar fields are read first, and the first failing read ends decoding.
  for (auto st : {base::json::Read(o, "id", d.ID), base::json::Read(o, "state", d.State),
                  base::json::Read(o, "configured", d.Configured)}) {
    if (!st) return base::Fail(st.error());
  }
  // Names must be an object of strings; absent or null leaves the map empty, and the first
  // non-string value fails the whole document.
  if (const bj::value* names = base::json::FindFold(o, "name"); names && !names->is_null()) {
    if (!names->is_object()) {
      return base::Failf("json: cannot unmarshal {} into field name of type map",
                         base::json::TypeName(*names));
    }
    for (const auto& kv : names->as_object()) {
      if (!kv.value().is_string()) {
        return base::Failf("json: cannot unmarshal {} into field name of type string",
                           base::json::TypeName(kv.value()));
      }
      d.Name[std::string(kv.key())] = std::string(kv.value().as_string());
    }
  }
  // Paper size and printer settings are decoded only when present and not null; otherwise they
  // keep the Document's defaults.
  if (const bj::value* paper = base::json::FindFold(o, "paperSize"); paper && !paper->is_null()) {
    auto p = printing::PaperFromJSON(*paper);
    if (!p) return base::Fail(p.error());
    d.PaperSize = std::move(*p);
  }
  if (const bj::value* printer = base::json::FindFold(o, "printer");
      printer && !printer->is_null()) {
    auto s = printing::SettingsFromJSON(*printer);
    if (!s) return base::Fail(s.error());
    d.Printer = std::move(*s);
  }
  return d;
}

// Example: the id "a/b c" becomes "a%2Fb%20c", so an id cannot add path segments, a query or a
// fragment.
std::string EscapeSegment(std::string_view id) {
  // Unreserved characters and the sub-delimiters that are harmless inside a
  // segment stay; "/", "?", "#", "%" and the rest are escaped.
  static constexpr auto kKeep =
      boost::urls::unreserved_chars + boost::urls::grammar::lut_chars("$&+:=@");
  return boost::urls::encode(boost::urls::string_view(id.data(), id.size()), kKeep);
}

// Decodes a percent-encoded header value in which "+" stands for a space, e.g. "A%231+2" gives
// "A#1 2". A malformed escape gives an empty string.
std::string QueryUnescape(std::string_view s) {
  auto pct = boost::urls::make_pct_string_view(boost::urls::string_view(s.data(), s.size()));
  if (!pct) return "";
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return pct->decode(opts);
}

Result<net::HttpResponse> Client::Send(const base::ContextPtr& ctx, const std::string& method,
                                       const std::string& path,
                                       const std::optional<bj::value>& body,
                                       size_t max_body) const {
  net::HttpRequest req;
  req.Method = method;
  if (body) {
    auto text = base::json::Serialize(*body);
    // A body that cannot be serialized fails before anything is sent, with code "invalid_text".
    if (!text) return std::unexpected(CodeError("invalid_text", text.error()));
    req.Body = std::move(*text);
  }

  std::string_view base = BaseURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  auto parsed = boost::urls::parse_uri(boost::urls::string_view(base.data(), base.size()));
  // An unparsable base URL is reported with code "network", the same as an unreachable server.
  if (!parsed) {
    return std::unexpected(CodeError(
        "network", base::Errorf("parse {}: {}", base::Quote(BaseURL), parsed.error().message())));
  }
  req.URL = std::string(parsed->buffer()) + path;

  // The authorization header is left out when Token is empty, which lets Pair send without one.
  if (!Token.empty()) req.Headers.push_back({"Authorization", "Bearer " + Token});
  req.Headers.push_back({"X-Velpadro-Protocol", std::to_string(base::kProtocolVersion)});
  // The computer-name header is sent only when a name is known.
  if (std::string name = base::ComputerName(); !name.empty()) {
    req.Headers.push_back({"X-Velpadro-Computer-Name", std::move(name)});
  }
  if (body) req.Headers.push_back({"Content-Type", "application/json"});

  // HTTP replaces the transport when set; otherwise a default client with kDefaultTimeout is used.
  HttpFunc http = HTTP ? HTTP : HttpClient(kDefaultTimeout);
  // The limit is raised to at least the error limit, so an error answer can be read even by calls
  // that expect a smaller body.
  auto resp = http(ctx, req, std::max(max_body, kErrorAnswerLimit));
  if (!resp) {
    const base::Error& cause = resp.error();
    // A cause marked kErrServiceDown gets its own code, apart from other transport failures.
    return std::unexpected(
        CodeError(cause.Is(kErrServiceDown) ? "service_down" : "network", cause));
  }
  // Any status of 300 or above, including a redirect that was not followed, is decoded as an error
  // answer.
  if (resp->Status >= net::kStatusMultipleChoices) return std::unexpected(ErrorAnswer(*resp));
  return std::move(*resp);
}

Result<DocumentList> Client::Documents(const base::ContextPtr& ctx) const {
  auto resp = Send(ctx, "GET", "/agent/api/documents", std::nullopt, kJSONAnswerLimit);
  if (!resp) return std::unexpected(resp.error());
  // Decoding runs in one lambda, so every failure inside it becomes a single "server_error"
  // carrying the cause.
  auto decoded = [&]() -> base::Result<DocumentList> {
    auto obj = base::json::ParseObject(resp->Body);
    if (!obj) return base::Fail(obj.error());
    DocumentList out;
    auto computer = DecodeField<Computer>(*obj, "computer", ComputerFromJSON);
    if (!computer) return base::Fail(computer.error());
    out.Computer = std::move(*computer);
    // An absent or null document list gives an empty list; one document that fails to decode fails
    // the whole answer.
    if (const bj::value* docs = base::json::FindFold(*obj, "documents"); docs && !docs->is_null()) {
      if (!docs->is_array()) {
        return base::Failf("json: cannot unmarshal {} into field documents of type array",
                           base::json::TypeName(*docs));
      }
      for (const bj::value& v : docs->as_array()) {
        auto d = DocumentFromJSON(v);
        if (!d) return base::Fail(d.error());
        out.Documents.push_back(std::move(*d));
      }
    }
    return out;
  }();
  if (!decoded) return std::unexpected(CodeError("server_error", decoded.error()));
  return std::move(*decoded);
}

Result<Computer> Client::RenameComputer(const base::ContextPtr& ctx,
                                        const std::string& name) const {
  bj::object body;
  body["name"] = name;
  // The answer must hold the renamed computer under "computer"; if that key is absent, the
  // Computer has default values.
  auto resp = Send(ctx, "PUT", "/agent/api/computer", bj::value(std::move(body)), kJSONAnswerLimit);
  if (!resp) return std::unexpected(resp.error());
  auto obj = base::json::ParseObject(resp->Body);
  if (!obj) return std::unexpected(CodeError("server_error", obj.error()));
  auto computer = DecodeField<Computer>(*obj, "computer", ComputerFromJSON);
  if (!computer) return std::unexpected(CodeError("server_error", computer.error()));
  return std::move(*computer);
}

Result<Document> Client::SavePrinter(const base::ContextPtr& ctx, const std::string& id,
                                     const printing::Settings& s) const {
  // The id is escaped as one path segment before "/printer" is added.
  auto resp = Send(ctx, "PUT", "/agent/api/documents/" + EscapeSegment(id) + "/printer",
                   bj::value(printing::SettingsToJSON(s)), kJSONAnswerLimit);
  if (!resp) return std::unexpected(resp.error());
  auto obj = base::json::ParseObject(resp->Body);
  if (!obj) return std::unexpected(CodeError("server_error", obj.error()));
  auto doc = DecodeField<Document>(*obj, "document", DocumentFromJSON);
  if (!doc) return std::unexpected(CodeError("server_error", doc.error()));
  return std::move(*doc);
}

Result<TestPage> Client::TestPDF(const base::ContextPtr& ctx, const std::string& id,
                                 const printing::Paper& paper) const {
  std::optional<bj::value> body;
  // An empty paper name sends no body, which leaves the paper size to the server.
  if (!paper.Name.empty()) {
    bj::object o;
    o["paperSize"] = paper.Name;
    o["paperWidth"] = paper.Width;
    o["paperHeight"] = paper.Height;
    body = bj::value(std::move(o));
  }
  auto resp = Send(ctx, "POST", "/agent/api/documents/" + EscapeSegment(id) + "/test-print", body,
                   kPDFAnswerLimit);
  if (!resp) return std::unexpected(resp.error());
  // The body is cut to the PDF limit in case the transport returned more.
  if (resp->Body.size() > kPDFAnswerLimit) resp->Body.resize(kPDFAnswerLimit);
  // Anything that does not start with "%PDF", such as an HTML page, fails as "not a PDF (n
  // bytes)".
  if (resp->Body.size() < 4 || !base::StartsWith(resp->Body, "%PDF")) {
    return std::unexpected(
        CodeError("server_error", base::Errorf("not a PDF ({} bytes)", resp->Body.size())));
  }
  TestPage page;
  // The order header comes percent-encoded and is decoded, with "+" read as a space.
  page.Order = QueryUnescape(resp->Header("X-Velpadro-Order"));
  page.PDF = std::move(resp->Body);
  return page;
}

Result<Paired> Client::Pair(const base::ContextPtr& ctx, std::string_view code,
                            const std::string& computer_name) const {
  // Pair sends from a copy with the token cleared, so no earlier token goes out and this client is
  // left unchanged.
  Client anonymous = *this;
  anonymous.Token.clear();
  bj::object body;
  body["code"] = base::TrimSpace(code);
  body["computerName"] = computer_name;
  auto resp =
      anonymous.Send(ctx, "POST", "/agent/api/pair", bj::value(std::move(body)), kPairAnswerLimit);
  if (!resp) return std::unexpected(resp.error());
  std::string token, name;
  auto obj = base::json::ParseObject(resp->Body);
  // Pair's decode errors keep the response status, unlike those of the other calls.
  if (!obj) return std::unexpected(CodeError("server_error", obj.error(), resp->Status));
  auto st = base::json::Read(*obj, "token", token);
  if (!st) return std::unexpected(CodeError("server_error", st.error(), resp->Status));
  auto computer = ObjectAt(*obj, "computer");
  if (!computer) return std::unexpected(CodeError("server_error", computer.error(), resp->Status));
  st = base::json::Read(*computer, "name", name);
  if (!st) return std::unexpected(CodeError("server_error", st.error(), resp->Status));
  // A token under 20 characters, e.g. one of 19, is refused with no cause.
  if (token.size() < kMinTokenLength) {
    return std::unexpected(CodeError("server_error", std::nullopt, resp->Status));
  }
  return Paired{std::move(token), std::move(name)};
}

// Pairs through the local service; only success or failure matters, so the answer body is never
// decoded.
Status Client::PairThroughService(const base::ContextPtr& ctx, std::string_view code) const {
  bj::object body;
  body["code"] = base::TrimSpace(code);
  auto resp = Send(ctx, "POST", "/local/pair", bj::value(std::move(body)), kErrorAnswerLimit);
  if (!resp) return std::unexpected(resp.error());
  return {};
}

}  // namespace appapi
