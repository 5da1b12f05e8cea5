/*
 * Talks IPP over HTTP to a CUPS print server. CurrentServer picks the server from the environment
 * and client.conf files; Conn keeps one stream to it; Pool keeps a few idle Conns for reuse. Do
 * sends an encoded IPP message as one POST. DoUpload sends the attributes with Expect:
 * 100-continue and streams the document only after a 100 answer. Both retry once on a kept
 * connection that broke before answering, and once more after a 401 that yields credentials, and
 * they check the answer's request ID; the flags reusable_, used_, timed_out_ and broken_ carry
 * state between these steps, and Pool::Put discards a broken Conn.
 */
#include "printing/cups/cupsconn.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/text.h"
#include "net/dial.h"

namespace printing::cupsconn {
namespace {

using Clock = std::chrono::steady_clock;

// Where cupsd listens on Debian when nothing else is set.
constexpr char kDefaultSocket[] = "/run/cups/cups.sock";
// An HTTP head line longer than this is refused.
constexpr size_t kMaxLine = 16 * 1024;

// An unset variable and an empty one both give "".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The ServerName set in a client.conf, or "".
std::string ServerNameIn(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return "";
  std::string_view rest = *text;
  // Goes line by line; the first line whose first word is ServerName, in any case, gives the rest
  // of the line trimmed. A line with no space or tab is skipped.
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, end));
    // A last line without a newline is still read; rest then becomes empty and the loop ends.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t space = line.find_first_of(" \t");
    if (space == std::string_view::npos) continue;
    if (base::EqualFold(line.substr(0, space), "ServerName"))
      return std::string(base::TrimSpace(line.substr(space)));
  }
  return "";
}

bool IsLocalHost(const Server& s) {
  return s.IsLocalSocket() || s.Host == "localhost" || s.Host == "127.0.0.1" || s.Host == "::1";
}

}  // namespace

// Order: CUPS_SERVER, then ~/.cups/client.conf, then client.conf under CUPS_SERVERROOT or
// /etc/cups, then the default socket if it exists, else localhost. A name starting with '/' is a
// socket path and gets no port.
Server CurrentServer() {
  std::string name = Env("CUPS_SERVER");
  if (name.empty()) {
    std::string home = Env("HOME");
    if (!home.empty()) name = ServerNameIn(home + "/.cups/client.conf");
  }
  if (name.empty()) {
    std::string root = Env("CUPS_SERVERROOT");
    name = ServerNameIn((root.empty() ? std::string("/etc/cups") : root) + "/client.conf");
  }
  if (name.empty()) name = ::access(kDefaultSocket, F_OK) == 0 ? kDefaultSocket : "localhost";

  Server s;
  if (name[0] == '/') {
    s.Host = name;
    return s;
  }
  // "host/version=1.1" asks libcups for an older protocol; we speak 2.0.
  if (size_t slash = name.find('/'); slash != std::string::npos) name.resize(slash);
  std::string port;
  // "[::1]:8631" gives host "::1" and port "8631"; without ']' the name is kept whole, bracket
  // included.
  if (name[0] == '[') {  // "[::1]:631"
    size_t close = name.find(']');
    if (close != std::string::npos) {
      if (close + 1 < name.size() && name[close + 1] == ':') port = name.substr(close + 2);
      name = name.substr(1, close - 1);
    }
  } else if (size_t colon = name.find(':');
             colon != std::string::npos && name.find(':', colon + 1) == std::string::npos) {
    // A single colon splits host and port, as in "printhost:8631"; a bare IPv6 address has more
    // colons and is kept whole.
    port = name.substr(colon + 1);
    name.resize(colon);
  }
  // IPP_PORT only fills in a port that the name did not give.
  if (port.empty()) port = Env("IPP_PORT");
  s.Host = name;
  // atoi yields 0 for an empty or non-numeric port. 0, or anything above 65535, falls back to 631,
  // so "h:70000" connects to h on 631.
  int p = std::atoi(port.c_str());
  s.Port = p > 0 && p < 65536 ? p : 631;
  return s;
}

// CUPS_USER is read on every call, so setting it later takes effect; only the login name is
// cached.
std::string User() {
  std::string user = Env("CUPS_USER");
  if (!user.empty()) return user;
  // Looked up once: the job state queries ask for it on every request, and
  // the process keeps its user ID.
  static const std::string login = [] {
    passwd pw;
    passwd* found = nullptr;
    // 16384 bytes for the passwd strings; a failed lookup, or a user ID with no entry, gives
    // "anonymous".
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found)
      return std::string(found->pw_name);
    return std::string("anonymous");
  }();
  return login;
}

// Connects before returning, so a Conn from Open always has a stream.
base::Result<std::unique_ptr<Conn>> Conn::Open(Server server) {
  std::unique_ptr<Conn> c(new Conn(std::move(server)));
  if (auto st = c->Connect(Clock::now() + kConnectLimit); !st) return base::Fail(st.error());
  return c;
}

// shut_ is checked under fd_mu_ before and after the dial, so a Shutdown during the dial keeps the
// new stream from being installed. A fresh stream clears in_, sets reusable_, and counts as not
// yet used.
base::Status Conn::Connect(Clock::time_point deadline) {
  {
    base::MutexLock lock(fd_mu_);
    if (shut_) return base::Fail(base::Error("the connection to the print server was shut"));
  }
  auto ctx = base::Context::Background();
  auto dialed = server_.IsLocalSocket()
                    ? net::DialUnix(ctx, server_.Host, deadline)
                    : net::DialTCP(ctx, server_.Host, std::to_string(server_.Port), deadline);
  if (!dialed) {
    // The system's words for a refused or missing socket, as the CUPS
    // tools give them; the dialler's own text for the rest (a lookup, the
    // time limit).
    const base::Error& cause = dialed.error();
    // An Errno of 0 means the dialler set no system error, so its own message is used.
    std::string why = cause.Errno() != 0 ? std::strerror(cause.Errno()) : cause.Message();
    return base::Fail(base::Error(
        fmt::format("cannot connect to the print server {}: {}", server_.Host, why), cause));
  }
  base::MutexLock lock(fd_mu_);
  if (shut_) return base::Fail(base::Error("the connection to the print server was shut"));
  stream_.emplace(std::move(*dialed));
  in_.clear();
  reusable_ = true;
  used_ = false;
  return base::Ok();
}

// Meant to be called from another thread to interrupt a pending read or write; shut_ also makes
// every later Connect fail, and it stops Do and DoUpload from retrying.
void Conn::Shutdown() {
  base::MutexLock lock(fd_mu_);
  shut_ = true;
  if (stream_) stream_->Shutdown();
}

// A timeout sets timed_out_; callers read that flag to report their time limit instead of the I/O
// error.
base::Status Conn::WriteAll(std::string_view data, Clock::time_point deadline) {
  auto st = stream_->WriteAll(data, deadline);
  if (st) return base::Ok();
  if (st.error().Is(net::kTimeout)) {
    timed_out_ = true;
    return base::Fail(base::Error("the print server takes no request").WithErrno(ETIMEDOUT));
  }
  return base::Fail(base::Error::Wrap("cannot send to the print server", st.error()));
}

// Appends up to 16384 bytes to in_. A read of 0 means the server closed, reported as ECONNRESET;
// Exchange uses that failure to end a body that runs to the end of the connection.
base::Status Conn::ReadMore(Clock::time_point deadline) {
  auto n = stream_->ReadSome(in_, 16384, deadline);
  if (n && *n > 0) return base::Ok();
  if (n) {
    return base::Fail(base::Error("the print server closed the connection").WithErrno(ECONNRESET));
  }
  if (n.error().Is(net::kTimeout)) {
    timed_out_ = true;
    return base::Fail(base::Error("the print server did not answer in time").WithErrno(ETIMEDOUT));
  }
  return base::Fail(base::Error::Wrap("cannot read from the print server", n.error()));
}

base::Result<std::string> Conn::ReadLine(Clock::time_point deadline) {
  // scanned marks how much of in_ has been searched, so after each read the search resumes there;
  // a trailing CR is dropped, so CRLF and LF endings both work.
  size_t scanned = 0;
  for (;;) {
    size_t nl = in_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = in_.substr(0, nl);
      in_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned = in_.size();
    if (scanned > kMaxLine)
      return base::Fail(base::Error("the print server sent an overlong line"));
    if (auto st = ReadMore(deadline); !st) return base::Fail(st.error());
  }
}

// Takes exactly n bytes and leaves any later ones in in_ for the next read.
base::Result<std::string> Conn::ReadExactly(size_t n, Clock::time_point deadline) {
  while (in_.size() < n) {
    if (auto st = ReadMore(deadline); !st) return base::Fail(st.error());
  }
  std::string out = in_.substr(0, n);
  in_.erase(0, n);
  return out;
}

// Sends request (empty from DoUpload, which has already sent its head), then reads the status and
// headers, skipping 1xx answers. The body is read by chunks, by Content-Length, or to the end of
// the connection. answered becomes true once any status line arrives.
base::Result<Conn::Response> Conn::Exchange(std::string_view request, Clock::time_point deadline,
                                            bool& answered) {
  if (auto st = WriteAll(request, deadline); !st) return base::Fail(st.error());
  Response resp;
  bool close = false;
  bool chunked = false;
  int64_t length = -1;
  for (;;) {  // 1xx answers come before the real one
    auto status = ReadLine(deadline);
    if (!status) return base::Fail(status.error());
    answered = true;
    // "HTTP/1.1 200 OK"
    if (!base::StartsWith(*status, "HTTP/1.") || status->size() < 12)
      return base::Fail(base::Error(fmt::format("not an HTTP answer: {}", base::Quote(*status))));
    // For "HTTP/1.0 200 OK", index 7 is the minor version '0', so the answer closes unless it says
    // keep-alive; index 9 starts the code, 200 here.
    close = (*status)[7] == '0';
    resp.Status = std::atoi(status->c_str() + 9);
    for (;;) {
      auto line = ReadLine(deadline);
      if (!line) return base::Fail(line.error());
      if (line->empty()) break;
      size_t colon = line->find(':');
      if (colon == std::string::npos) continue;
      std::string_view key = base::TrimSpace(std::string_view(*line).substr(0, colon));
      std::string_view value = base::TrimSpace(std::string_view(*line).substr(colon + 1));
      if (base::EqualFold(key, "Content-Length")) {
        // atoll gives 0 for a non-number; a negative value leaves length below 0, and the body is
        // then read to the end of the connection.
        length = std::atoll(std::string(value).c_str());
      } else if (base::EqualFold(key, "Transfer-Encoding")) {
        chunked = base::EqualFold(value, "chunked");
      } else if (base::EqualFold(key, "Connection")) {
        if (base::EqualFold(value, "close")) close = true;
        if (base::EqualFold(value, "keep-alive")) close = false;
      } else if (base::EqualFold(key, "WWW-Authenticate")) {
        resp.Authenticate = value;
      }
    }
    // A 100 Continue loops back to read the next status line and its headers; resp keeps the last
    // status seen.
    if (resp.Status >= 200) break;
  }
  if (chunked) {
    for (;;) {
      auto size_line = ReadLine(deadline);
      if (!size_line) return base::Fail(size_line.error());
      // Chunk sizes are hex: "1a" means 26 bytes. strtoul stops at the first non-hex character, so
      // anything after the digits is ignored.
      if (size_line->empty() || !std::isxdigit(static_cast<unsigned char>((*size_line)[0])))
        return base::Fail(base::Error("the print server sent a malformed chunk"));
      size_t size = std::strtoul(size_line->c_str(), nullptr, 16);
      // Written as a subtraction from kMaxBody, which cannot wrap while Body stays within
      // kMaxBody, as this check ensures.
      if (size > kMaxBody - resp.Body.size())
        return base::Fail(base::Error("the print server's answer is too large"));
      if (size == 0) {
        // Trailer lines up to an empty one.
        for (;;) {
          auto line = ReadLine(deadline);
          if (!line) return base::Fail(line.error());
          if (line->empty()) break;
        }
        break;
      }
      auto chunk = ReadExactly(size, deadline);
      if (!chunk) return base::Fail(chunk.error());
      resp.Body += *chunk;
      // The CRLF that follows each chunk's data.
      if (auto end = ReadLine(deadline); !end) return base::Fail(end.error());
    }
  } else if (length >= 0) {
    // Checked before ReadExactly, so an oversized length is refused before any of it is read.
    if (static_cast<uint64_t>(length) > kMaxBody)
      return base::Fail(base::Error("the print server's answer is too large"));
    auto body = ReadExactly(static_cast<size_t>(length), deadline);
    if (!body) return base::Fail(body.error());
    resp.Body = std::move(*body);
  } else {
    // The body runs to the end of the connection.
    close = true;
    // The body ends when the server closes or a read fails; only a timeout fails the exchange.
    for (;;) {
      auto st = ReadMore(deadline);
      if (!st) {
        if (timed_out_) return base::Fail(st.error());
        break;
      }
      if (in_.size() > kMaxBody)
        return base::Fail(base::Error("the print server's answer is too large"));
    }
    // Everything buffered belongs to the body, and in_ is left empty.
    resp.Body = std::move(in_);
    in_.clear();
  }
  // Octets after the answer belong to no request of ours.
  if (close || !in_.empty()) reusable_ = false;
  return resp;
}

// PeerCred with the user name is used when the challenge offers it on the local socket. Otherwise,
// "Local" with the certificate file's contents is used when the server is this machine; in any
// other case there is no credential.
std::string Conn::Authorization(std::string_view challenge) const {
  // cupsd offers PeerCred on its local socket: it checks our user ID with
  // the kernel.
  if (server_.IsLocalSocket() &&
      base::AsciiLower(challenge).find("peercred") != std::string::npos) {
    std::string user = User();
    // The name goes into a header line.
    bool plain = std::none_of(user.begin(), user.end(),
                              [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    return plain ? "PeerCred " + user : "";
  }
  // Else the certificate cupsd leaves for root on this machine.
  if (!IsLocalHost(server_)) return "";
  std::string dir = Env("CUPS_STATEDIR");
  // With CUPS_STATEDIR unset this reads /run/cups/certs/0; an unreadable or blank file gives no
  // credential.
  auto cert = base::ReadFile((dir.empty() ? std::string("/run/cups") : dir) + "/certs/0");
  if (!cert) return "";
  std::string_view c = base::TrimSpace(*cert);
  return c.empty() ? "" : "Local " + std::string(c);
}

// The Authorization line appears once TakeLogin has stored a credential, and it stays in every
// later request on this Conn.
std::string Conn::RequestHead(std::string_view resource, std::string_view host, uint64_t length,
                              bool expect_continue) const {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/ipp\r\nContent-Length: {}\r\n"
      "{}{}\r\n",
      resource, host, length, expect_continue ? "Expect: 100-continue\r\n" : "",
      authorization_.empty() ? "" : "Authorization: " + authorization_ + "\r\n");
}

namespace {

// The Host header's value for `s`.
std::string HostHeader(const Server& s) {
  // A socket path is not a host name, so the header names localhost.
  if (s.IsLocalSocket()) return "localhost";
  // A colon means an IPv6 address, which needs brackets: "::1" on port 631 gives "[::1]:631".
  bool v6 = s.Host.find(':') != std::string::npos;
  return fmt::format("{}{}{}:{}", v6 ? "[" : "", s.Host, v6 ? "]" : "", s.Port);
}

// The piece of a document sent with one write.
constexpr size_t kUploadPiece = 64 * 1024;

}  // namespace

// Only the first 401 can lead to a resend. asked is set even when no credential is found, so a
// second 401 goes on to Answer and becomes an error.
bool Conn::TakeLogin(const Response& resp, bool& asked) {
  if (resp.Status != 401 || asked) return false;
  asked = true;
  std::string auth = Authorization(resp.Authenticate);
  if (auth.empty()) return false;
  authorization_ = std::move(auth);
  return true;
}

base::Result<ipp::Message> Conn::Answer(const Response& resp, uint32_t id,
                                        Clock::time_point deadline, base::Error late) {
  // Any status but 200 is an error; a 401 adds a hint about the login.
  if (resp.Status != 200) {
    return base::Failf("the print server answered HTTP {}{}", resp.Status,
                       resp.Status == 401 ? " (it asks for a login)" : "");
  }
  auto msg = DecodeAnswer(resp.Body, id, deadline);
  // A decode that failed because the deadline passed reports the caller's time-limit error
  // instead.
  if (!msg && timed_out_) return base::Fail(std::move(late));
  return msg;
}

base::Result<ipp::Message> Conn::Do(ipp::Message req, std::string_view resource,
                                    std::chrono::nanoseconds limit) {
  // Reset for each request, so broken_ reflects this call only.
  timed_out_ = false;
  broken_ = false;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  // Each request takes a fresh ID, which DecodeAnswer compares with the answer's ID.
  req.RequestID = next_id_++;
  const std::string body = ipp::Encode(req);
  const std::string host = HostHeader(server_);
  auto timed_out = [&] {
    return base::Error(
               fmt::format("the print server did not answer in {}", base::FormatDuration(limit)))
        .WithErrno(ETIMEDOUT);
  };
  bool retried = false;
  bool asked_auth = false;
  for (;;) {
    // A kept connection that the server closed, or on which it sent
    // something unasked, is replaced.
    if (stream_ && reusable_ && used_ && StrayInput()) reusable_ = false;
    if (!stream_ || !reusable_) {
      if (auto st = Connect(deadline); !st) {
        broken_ = true;
        return base::Fail(st.error());
      }
    }
    // Only a connection that carried a request before can have been closed
    // by the server as idle; one that fails on its first is not tried again.
    const bool kept = used_;
    std::string request = RequestHead(resource, host, body.size(), false) + body;
    bool answered = false;
    auto resp = Exchange(request, deadline, answered);
    if (!resp) {
      // After any failed exchange the stream is not used for later requests.
      reusable_ = false;
      bool shut;
      {
        base::MutexLock lock(fd_mu_);
        shut = shut_;
      }
      // A kept connection the server closed while it was idle: once more
      // on a new one.
      if (kept && !answered && !timed_out_ && !retried && !shut) {
        // Only one such retry; a timeout, a Shutdown, or any status line already received rules it
        // out.
        retried = true;
        continue;
      }
      broken_ = true;
      return base::Fail(timed_out_ ? timed_out() : resp.error());
    }
    // Marked as used only after a complete answer, which makes it a kept connection for the next
    // request.
    used_ = true;
    // A 401 that yields credentials resends the same body, with the same ID, now carrying the
    // Authorization line.
    if (TakeLogin(*resp, asked_auth)) continue;
    return Answer(*resp, req.RequestID, deadline, timed_out());
  }
}

// A body that does not decode, or an answer to another ID, marks the connection broken and not
// reusable; an ETIMEDOUT from decoding also sets timed_out_.
base::Result<ipp::Message> Conn::DecodeAnswer(std::string_view body, uint32_t id,
                                              Clock::time_point deadline) {
  auto msg = ipp::Decode(body, deadline);
  if (msg && msg->RequestID == id) return msg;
  reusable_ = false;
  broken_ = true;
  if (!msg) {
    if (msg.error().Errno() == ETIMEDOUT) timed_out_ = true;
    return base::Fail(msg.error());
  }
  return base::Failf("the print server answered another request (ID {}, not {})", msg->RequestID,
                     id);
}

// Any bytes left in in_, or anything the stream's Quiet reports as pending, counts as stray on an
// idle connection.
bool Conn::StrayInput() {
  if (!in_.empty()) return true;
  return !stream_->Quiet();
}

// Reads doc in 64 KiB pieces and writes each one: 150000 bytes go out as 65536, 65536 and 18928. A
// read of 0 before doc.Size is reached fails.
base::Status Conn::SendUpload(const Upload& doc, Clock::time_point deadline) {
  std::string buf(kUploadPiece, '\0');
  uint64_t left = doc.Size;
  while (left > 0) {
    auto n = doc.Read(buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(base::Error("the document ended before its size"));
    if (auto st = WriteAll(std::string_view(buf.data(), *n), deadline); !st) return st;
    left -= *n;
  }
  return base::Ok();
}

base::Result<ipp::Message> Conn::DoUpload(ipp::Message req, std::string_view resource,
                                          const Upload& doc, Clock::time_point deadline) {
  timed_out_ = false;
  broken_ = false;
  req.RequestID = next_id_++;
  const std::string attrs = ipp::Encode(req);
  const std::string host = HostHeader(server_);
  auto timed_out = [] {
    return base::Error("the print server did not take the document in time").WithErrno(ETIMEDOUT);
  };
  auto shut = [&] {
    base::MutexLock lock(fd_mu_);
    return shut_;
  };
  bool retried = false;
  bool asked_auth = false;
  for (;;) {
    // A kept connection with stray input is replaced here directly, with the same result as in Do:
    // a new Connect.
    if (!stream_ || !reusable_ || (used_ && StrayInput())) {
      if (auto st = Connect(deadline); !st) {
        broken_ = true;
        return base::Fail(st.error());
      }
    }
    const bool kept = used_;
    // Content-Length covers the encoded attributes plus the whole document, though only the
    // attributes go out with the head.
    std::string head = RequestHead(resource, host, attrs.size() + doc.Size, true) + attrs;
    // Until the server answers, nothing of the document has gone out and
    // the server cannot have acted on the request: a kept connection that
    // broke meanwhile is replaced once.
    base::Result<std::string> interim = base::Fail(base::Error("not sent"));
    if (auto st = WriteAll(head, deadline); !st) {
      interim = base::Fail(st.error());
    } else {
      interim = ReadLine(deadline);
    }
    if (!interim) {
      reusable_ = false;
      if (kept && !timed_out_ && !retried && !shut()) {
        retried = true;
        continue;
      }
      broken_ = true;
      return base::Fail(timed_out_ ? timed_out() : interim.error());
    }
    used_ = true;
    // In a status line like "HTTP/1.1 100 Continue", characters 9 to 11 hold the code.
    const bool go_on = base::StartsWith(*interim, "HTTP/1.") && interim->size() >= 12 &&
                       interim->compare(9, 3, "100") == 0;
    if (go_on) {
      // The rest of the interim answer: header lines up to an empty one.
      for (;;) {
        auto line = ReadLine(deadline);
        if (!line) {
          reusable_ = false;
          broken_ = true;
          return base::Fail(timed_out_ ? timed_out() : line.error());
        }
        if (line->empty()) break;
      }
      if (auto st = SendUpload(doc, deadline); !st) {
        reusable_ = false;
        broken_ = true;
        return base::Fail(timed_out_ ? timed_out() : st.error());
      }
    } else {
      // A final answer without the document: read it whole below. The
      // server still waits for a body it will not get, so the connection
      // is not used again.
      in_.insert(0, *interim + "\r\n");
      reusable_ = false;
    }
    bool answered = false;
    // Exchange gets no request bytes here and only reads the answer.
    auto resp = Exchange("", deadline, answered);
    if (!resp) {
      reusable_ = false;
      broken_ = true;
      return base::Fail(timed_out_ ? timed_out() : resp.error());
    }
    if (!go_on) reusable_ = false;
    // Once the document went out, the request is never sent again.
    if (!go_on && TakeLogin(*resp, asked_auth)) continue;
    return Answer(*resp, req.RequestID, deadline, timed_out());
  }
}

// Prefers the server's status-message text; when it is missing or empty, the IPP status code's
// name is used.
base::Error StatusError(const ipp::Message& resp) {
  const ipp::Attribute* text = resp.Find("status-message", ipp::kOperationGroup);
  if (text && !text->Values.empty() && !text->Text().empty()) return base::Error(text->Text());
  return base::Error(ipp::StatusName(resp.Code));
}

// Transport errors pass through unchanged; an IPP answer whose status Failed reports is turned
// into an error too.
base::Result<ipp::Message> Ask(Conn& conn, ipp::Message req, std::string_view resource) {
  auto resp = conn.Do(std::move(req), resource);
  if (!resp) return resp;
  if (Failed(*resp)) return base::Fail(StatusError(*resp));
  return resp;
}

std::string PrinterURI(std::string_view name) { return "ipp://localhost" + PrinterPath(name); }

// Keeps letters, digits and "-._~" and percent-encodes every other byte in upper-case hex, one
// byte at a time, so a multi-byte UTF-8 character becomes several %XX groups.
std::string PrinterPath(std::string_view name) {
  std::string out = "/printers/";
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// CurrentServer is read on each Take, so a changed environment reaches new connections. Only a
// kept Conn to the same server is reused; otherwise a new one is opened outside the lock.
base::Result<std::unique_ptr<Conn>> Pool::Take() {
  const Server server = CurrentServer();
  {
    base::MutexLock lock(mu_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if ((*it)->To() != server) continue;
      std::unique_ptr<Conn> c = std::move(*it);
      kept_.erase(it);
      return c;
    }
  }
  return Conn::Open(server);
}

void Pool::Put(std::unique_ptr<Conn> c) {
  // A null or broken Conn is dropped; once kKept are kept, the oldest is dropped to make room.
  if (!c || c->Broken()) return;
  base::MutexLock lock(mu_);
  if (kept_.size() >= kKept) kept_.erase(kept_.begin());
  kept_.push_back(std::move(c));
}

}  // namespace printing::cupsconn
