/*
 * Runs Conn against a fake cupsd that the fixture starts. Each test gives the server a script of
 * Steps (an answer, and whether to close afterwards), opens a Conn to the current server and calls
 * Do or DoUpload. It then checks both the result and what the server recorded: the request heads,
 * the bodies, and which numbered connection each request came on. Request, AnswerBody and
 * IsTheAnswer build the one request and the one expected answer, so every case compares against
 * the same IPP messages.
 */
#include "printing/cups/cupsconn.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "printing/cups/fake_cupsd_test.h"

namespace printing::cupsconn {
namespace {

using namespace std::chrono_literals;
using fakecups::FakeServer;
using fakecups::Header;
using fakecups::Seen;
using fakecups::Step;

// The only request the tests send. Tests encode it again to compare with the bytes the server
// received, so nothing in it may vary except its request ID.
ipp::Message Request() {
  ipp::Message r = ipp::Request(ipp::kGetPrinterAttributes);
  r.Add(ipp::kOperationGroup, ipp::kURI, "printer-uri", PrinterURI("office"));
  return r;
}

// The IPP body of an answer naming `printer`, to the request it answers
// or to request `id`.
std::string AnswerBody(std::string_view printer = "office", uint32_t id = fakecups::kEchoID) {
  ipp::Message a;
  a.Code = ipp::kOk;
  // A fixed id other than the echo, such as 2 or 7 below, makes an answer that no request of the
  // connection asked for.
  a.RequestID = id;
  a.Add(ipp::kOperationGroup, ipp::kCharset, "attributes-charset", "utf-8");
  a.Add(ipp::kPrinterGroup, ipp::kName, "printer-name", printer);
  a.Add(ipp::kPrinterGroup, ipp::kEnum, "printer-state", 3);
  return ipp::Encode(a);
}

// An HTTP answer with `body`.
std::string Http(std::string_view body, std::string_view headers = "") {
  // Extra headers go before Content-Length, so each one passed in must end with CRLF, as
  // "Connection: close\r\n" does.
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\n{}Content-Length: {}\r\n\r\n{}", headers,
      body.size(), body);
}

// Checks the two printer attributes that AnswerBody adds. An answer naming another printer, such
// as "INJECTED", fails here even when its status is ok.
bool IsTheAnswer(const ipp::Message& m) {
  const ipp::Attribute* name = m.Find("printer-name", ipp::kPrinterGroup);
  const ipp::Attribute* state = m.Find("printer-state", ipp::kPrinterGroup);
  return m.Code == ipp::kOk && name && name->Text() == "office" && state && state->Int() == 3;
}

std::string Ok(std::string_view headers = "") { return Http(AnswerBody(), headers); }

// Offers Basic and PeerCred together. Conn can give only PeerCred here, so the retry must carry
// "PeerCred tester".
const std::string kAskPeerCred =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"CUPS\", PeerCred\r\n"
    "Content-Length: 0\r\n\r\n";

class CupsConnTest : public fakecups::ServerTest {};

TEST_F(CupsConnTest, ReadsEveryKindOfBody) {
  const std::string body = AnswerBody();
  ASSERT_GT(body.size(), 10u);
  // The chunked case splits the body into chunks of 3, 7 and the rest, so the first chunk ends
  // inside the 8-octet IPP header. The second chunk carries a chunk extension, and a trailer
  // follows the zero-size chunk. The last case has no length at all: its Close flag ends the body
  // when the server closes.
  const std::string rest = body.substr(10);
  struct Case {
    const char* What;
    Step Answer;
  };
  const Case cases[] = {
      {"content length", {Ok(), false}},
      {"chunked, cut inside the IPP header",
       {fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "3\r\n{}\r\n7;part=2\r\n{}\r\n{:x}\r\n{}\r\n0\r\nX-Trailer: 1\r\n\r\n",
                    body.substr(0, 3), body.substr(3, 7), rest.size(), rest),
        false}},
      {"after an interim answer", {"HTTP/1.1 100 Continue\r\n\r\n" + Ok(), false}},
      {"to the end of the connection",
       {"HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\n\r\n" + body, true}},
  };
  for (const Case& c : cases) {
    auto server = Serve({c.Answer});
    auto conn = Conn::Open();
    ASSERT_TRUE(conn) << c.What << ": " << conn.error().Message();
    auto resp = (*conn)->Do(Request(), "/printers/office");
    ASSERT_TRUE(resp) << c.What << ": " << resp.error().Message();
    EXPECT_TRUE(IsTheAnswer(*resp)) << c.What;

    auto seen = server->Requests();
    ASSERT_EQ(seen.size(), 1u) << c.What;
    EXPECT_EQ(seen[0].Head.substr(0, seen[0].Head.find("\r\n")), "POST /printers/office HTTP/1.1");
    EXPECT_EQ(Header(seen[0].Head, "Host"), "localhost");
    EXPECT_EQ(Header(seen[0].Head, "Content-Type"), "application/ipp");
    EXPECT_EQ(Header(seen[0].Head, "Authorization"), std::nullopt);
    ipp::Message sent = Request();
    // next_id_ starts at 1, so the encoded bytes must match exactly.
    sent.RequestID = 1;  // the first request of a connection
    EXPECT_EQ(seen[0].Body, ipp::Encode(sent)) << c.What;
  }
}

TEST_F(CupsConnTest, AnswersALoginRequestOnce) {
  const std::string ask_password =
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"CUPS\"\r\n"
      "Content-Length: 0\r\n\r\n";
  struct Case {
    const char* What;
    const char* Cert;  // the local certificate cupsd left, or null
    std::vector<Step> Script;
    bool Ok;
    size_t Requests;
    const char* Auth;  // sent with every request after the first
  };
  // With PeerCred offered, the retry sends the name that User() returns. With only Basic asked
  // for, the request fails with one exchange unless the local certificate exists; then its
  // content, without the newline, is sent as "Local". A second 401 to a request that already
  // carried a login is not answered again, so the last case fails after two requests and its Ok
  // step is never used.
  const Case cases[] = {
      {"peer credentials offered",
       "cafe01\n",
       {{kAskPeerCred, false}, {Ok(), false}},
       true,
       2,
       "PeerCred tester"},
      {"a password asked for", nullptr, {{ask_password, false}, {Ok(), false}}, false, 1, ""},
      {"a password asked for, with a local certificate",
       "cafe01\n",
       {{ask_password, false}, {Ok(), false}},
       true,
       2,
       "Local cafe01"},
      {"peer credentials refused",
       nullptr,
       {{kAskPeerCred, false}, {kAskPeerCred, false}, {Ok(), false}},
       false,
       2,
       "PeerCred tester"},
  };
  const std::string cert = dir_ + "/state/certs/0";
  for (const Case& c : cases) {
    // Removed for every case, so that a certificate written for an earlier case never reaches a
    // case that expects none.
    std::filesystem::remove(cert);
    if (c.Cert) {
      std::filesystem::create_directories(dir_ + "/state/certs");
      std::ofstream(cert) << c.Cert;
    }
    auto server = Serve(c.Script);
    auto conn = Conn::Open();
    ASSERT_TRUE(conn) << c.What;
    auto resp = (*conn)->Do(Request(), "/");
    EXPECT_EQ(resp.has_value(), c.Ok) << c.What;
    if (resp) {
      EXPECT_TRUE(IsTheAnswer(*resp)) << c.What;
    } else {
      EXPECT_NE(resp.error().Message().find("HTTP 401"), std::string::npos)
          << c.What << ": " << resp.error().Message();
    }
    server->Stop();
    auto seen = server->Requests();
    ASSERT_EQ(seen.size(), c.Requests) << c.What;
    EXPECT_EQ(Header(seen[0].Head, "Authorization"), std::nullopt) << c.What;
    for (size_t i = 1; i < seen.size(); ++i) {
      EXPECT_EQ(Header(seen[i].Head, "Authorization"), c.Auth) << c.What;
      // A retry after a login request resends the same body, request ID included.
      EXPECT_EQ(seen[i].Body, seen[0].Body) << c.What;
    }
  }
}

TEST_F(CupsConnTest, ReopensAConnectionOnlyWhenItWasKept) {
  struct Case {
    const char* What;
    std::vector<Step> Script;
    std::vector<bool> Results;  // of one Do each, on the same Conn
    std::vector<int> Conns;     // the connection each request came on
  };
  // Connections are numbered by the server from 1 in the order they are accepted. In "reopened
  // once only", the second Do finds conn 1 closed and opens conn 2, but conn 2 closes without an
  // answer and is not retried because it was fresh. A third Do then needs conn 3. "Connection:
  // close" and an HTTP/1.0 answer both make a connection not reusable.
  const Case cases[] = {
      {"kept open", {{Ok(), false}, {Ok(), false}}, {true, true}, {1, 1}},
      {"closed by the server while idle", {{Ok(), true}, {Ok(), false}}, {true, true}, {1, 2}},
      {"reopened once only",
       {{Ok(), true}, {"", true}, {Ok(), false}},
       {true, false, true},
       {1, 2, 3}},
      {"closed unanswered on a fresh connection",
       {{"", true}, {Ok(), false}},
       {false, true},
       {1, 2}},
      {"answer says Connection: close",
       {{Ok("Connection: close\r\n"), false}, {Ok(), false}},
       {true, true},
       {1, 2}},
      {"HTTP/1.0 answer",
       {{"HTTP/1.0" + Ok().substr(8), false}, {Ok(), false}},
       {true, true},
       {1, 2}},
  };
  for (const Case& c : cases) {
    auto server = Serve(c.Script);
    auto conn = Conn::Open();
    ASSERT_TRUE(conn) << c.What;
    for (size_t i = 0; i < c.Results.size(); ++i) {
      auto resp = (*conn)->Do(Request(), "/");
      EXPECT_EQ(resp.has_value(), c.Results[i]) << c.What << ", request " << i;
      if (resp) {
        EXPECT_TRUE(IsTheAnswer(*resp)) << c.What;
      }
    }
    server->Stop();
    std::vector<int> conns;
    for (const Seen& s : server->Requests()) conns.push_back(s.Conn);
    EXPECT_EQ(conns, c.Conns) << c.What;
    // No connection was opened without a request going out on it.
    EXPECT_EQ(server->Connections(), c.Conns.back()) << c.What;
  }
}

TEST_F(CupsConnTest, GivesUpAtTheLimit) {
  auto server = Serve({{"", false}});
  auto conn = Conn::Open();
  ASSERT_TRUE(conn);
  // The server never answers, so only the 50 ms limit ends the request. A single connection
  // afterwards shows the request was not retried after the timeout.
  auto resp = (*conn)->Do(Request(), "/", std::chrono::milliseconds(50));
  ASSERT_FALSE(resp);
  EXPECT_TRUE((*conn)->TimedOut());
  EXPECT_TRUE((*conn)->Broken());
  server->Stop();
  EXPECT_EQ(server->Connections(), 1);
}

TEST_F(CupsConnTest, ShutdownEndsARequestAtOnce) {
  auto server = Serve({{"", false}, {Ok(), false}});
  auto conn = Conn::Open();
  ASSERT_TRUE(conn);
  Conn& c = **conn;
  base::Result<ipp::Message> resp = base::Failf("not run");
  // An hour's limit means only Shutdown can end this request in the time the test runs.
  std::thread asker([&] { resp = c.Do(Request(), "/", std::chrono::hours(1)); });
  // Shutdown is called only once the request is out, so it ends a read in progress rather than the
  // connect.
  server->WaitRequests(1);
  c.Shutdown();
  asker.join();
  EXPECT_FALSE(resp);
  // Not timed out but broken: this is how a caller tells Shutdown apart from the limit.
  EXPECT_FALSE(c.TimedOut());
  EXPECT_TRUE(c.Broken());
  // Of no further use.
  EXPECT_FALSE(c.Do(Request(), "/"));
  server->Stop();
  EXPECT_EQ(server->Connections(), 1);
  EXPECT_EQ(server->Requests().size(), 1u);
}

TEST_F(CupsConnTest, RefusesBadAnswers) {
  using namespace std::string_literals;
  std::string big = AnswerBody();
  // One octet past kMaxBody. The padding follows a valid IPP message, so only the size limit, not
  // the decoder, can refuse it.
  big.resize(8 * 1024 * 1024 + 1, '%');  // kMaxBody is 8 MiB
  struct Case {
    const char* What;
    std::string Answer;
    const char* Want;  // in the error
  };
  const Case cases[] = {
      {"not HTTP", "SSH-2.0-OpenSSH_9.2p1\r\n", "not an HTTP answer"},
      {"an HTTP error", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
       "HTTP 500"},
      {"a malformed IPP body", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n\x02\x00\x00"s,
       "malformed IPP message"},
      {"a chunk too large",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\nffffffffffffffff\r\n",
       "too large"},
      // A valid answer with a document after its attributes, larger than
      // any answer of cupsd.
      {"a body larger than any real answer", Http(big), "too large"},
      {"chunks larger than any real answer",
       fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                   big.size() / 2, big.substr(0, big.size() / 2), big.size() - big.size() / 2,
                   big.substr(big.size() / 2)),
       "too large"},
  };
  for (const Case& c : cases) {
    auto server = Serve({{c.Answer, false}});
    auto conn = Conn::Open();
    ASSERT_TRUE(conn) << c.What;
    auto resp = (*conn)->Do(Request(), "/");
    ASSERT_FALSE(resp) << c.What;
    EXPECT_NE(resp.error().Message().find(c.Want), std::string::npos)
        << c.What << ": " << resp.error().Message();
    // Every refusal comes at once, not by waiting out the limit.
    EXPECT_FALSE((*conn)->TimedOut()) << c.What;
  }
}

// An answer counts only for the request it answers, and a connection with
// more than the answer on it is not used again: a stale or injected answer
// is never taken for the next request's.
TEST_F(CupsConnTest, TakesOnlyTheAnswerToItsRequest) {
  // An answer made for the client's second request on the connection.
  const std::string injected = Http(AnswerBody("INJECTED", 2));
  struct Case {
    const char* What;
    Step First;
    bool FirstOk;
  };
  // In the first two cases the first answer is accepted, but the answer behind it, in the same
  // write or arriving later, marks the connection as not to be used again. In the third case the
  // request ID does not match and the request fails. In every case the second Do must then open
  // connection 2.
  const Case cases[] = {
      {"a second answer in the same write", {Ok() + injected, false, ""}, true},
      {"a second answer after the first", {Ok(), false, injected}, true},
      {"an answer to another request", {Http(AnswerBody("INJECTED", 7)), false, ""}, false},
  };
  for (const Case& c : cases) {
    auto server = Serve({c.First, {Ok(), false}});
    auto conn = Conn::Open();
    ASSERT_TRUE(conn) << c.What;
    auto first = (*conn)->Do(Request(), "/");
    EXPECT_EQ(first.has_value(), c.FirstOk) << c.What;
    if (first) {
      EXPECT_TRUE(IsTheAnswer(*first)) << c.What;
    } else {
      EXPECT_NE(first.error().Message().find("another request"), std::string::npos)
          << c.What << ": " << first.error().Message();
    }
    server->WaitAnswered(1);  // all of the first step is on its way
    auto second = (*conn)->Do(Request(), "/");
    ASSERT_TRUE(second) << c.What << ": " << second.error().Message();
    EXPECT_TRUE(IsTheAnswer(*second)) << c.What;
    server->Stop();
    std::vector<int> conns;
    for (const Seen& s : server->Requests()) conns.push_back(s.Conn);
    EXPECT_EQ(conns, (std::vector<int>{1, 2})) << c.What;
  }
}

TEST_F(CupsConnTest, FindsTheServer) {
  struct Case {
    const char* What;
    const char* Env;       // CUPS_SERVER, or null
    const char* Port;      // IPP_PORT, or null
    const char* HomeConf;  // ~/.cups/client.conf, or null
    const char* RootConf;  // client.conf in CUPS_SERVERROOT, or null
    Server Want;
  };
  // IPP_PORT applies only when the name has no port, and never to a socket. Brackets around an
  // IPv6 address are dropped. A "/version=" suffix is dropped. In client.conf the ServerName
  // keyword is matched in any case, and comments and leading blanks are skipped. The user's file
  // wins over the system's, and the user's file falls through to the system's when it names no
  // server.
  const Case cases[] = {
      {"socket", "/tmp/x/cups.sock", "8632", nullptr, nullptr, {"/tmp/x/cups.sock", 631}},
      {"host and port", "printhost:8631", "8632", nullptr, nullptr, {"printhost", 8631}},
      {"IPv6 and port", "[::1]:8631", nullptr, nullptr, nullptr, {"::1", 8631}},
      {"IPv6 alone", "[fe80::1]", nullptr, nullptr, nullptr, {"fe80::1", 631}},
      {"version asked for", "printhost/version=1.1", nullptr, nullptr, nullptr, {"printhost", 631}},
      {"IPP_PORT", "printhost", "8632", nullptr, nullptr, {"printhost", 8632}},
      {"the user's client.conf",
       nullptr,
       nullptr,
       "# ours\n  servername  homehost:8633\n",
       "ServerName roothost\n",
       {"homehost", 8633}},
      {"the system's client.conf",
       nullptr,
       nullptr,
       "Encryption Never\n",
       "ServerName roothost\n",
       {"roothost", 631}},
  };
  // HOME and CUPS_SERVERROOT point both client.conf files into the test directory.
  const std::string home = dir_ + "/home", root = dir_ + "/root";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("CUPS_SERVERROOT", root.c_str(), 1);
  auto put = [](const std::string& path, const char* text) {
    std::filesystem::remove(path);
    if (!text) return;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  };
  for (const Case& c : cases) {
    // Each variable is set or cleared for every case, so no case inherits the one before it.
    c.Env ? ::setenv("CUPS_SERVER", c.Env, 1) : ::unsetenv("CUPS_SERVER");
    c.Port ? ::setenv("IPP_PORT", c.Port, 1) : ::unsetenv("IPP_PORT");
    put(home + "/.cups/client.conf", c.HomeConf);
    put(root + "/client.conf", c.RootConf);
    Server got = CurrentServer();
    EXPECT_EQ(got.Host, c.Want.Host) << c.What;
    EXPECT_EQ(got.Port, c.Want.Port) << c.What;
  }
  // The same name appears in the PeerCred Authorization expected above.
  EXPECT_EQ(User(), "tester");
}

// A document of `size` octets, handed out in pieces of at most 1000.
struct TestDocument {
  std::string Data;
  size_t Pos = 0;
  explicit TestDocument(size_t size) {
    // A repeating letter pattern, so that a piece sent twice, lost or out of order shows in the
    // comparison.
    for (size_t i = 0; i < size; ++i) Data.push_back(static_cast<char>('a' + i % 26));
  }
  Upload Get() {
    return Upload{.Size = Data.size(), .Read = [this](char* buf, size_t n) -> base::Result<size_t> {
                    // At most 1000 octets per call makes SendUpload loop. Bounding by what is left
                    // returns 0 at the end, as Upload requires.
                    n = std::min({n, size_t{1000}, Data.size() - Pos});
                    std::memcpy(buf, Data.data() + Pos, n);
                    Pos += n;
                    return n;
                  }};
  }
};

// DoUpload takes a deadline rather than a duration.
std::chrono::steady_clock::time_point In(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

TEST_F(CupsConnTest, UploadSendsTheDocumentOnlyAfterTheGoAhead) {
  auto server = Serve({Step{.Answer = Ok(), .Close = false, .Continue = true}});
  auto conn = Conn::Open();
  ASSERT_TRUE(conn) << conn.error().Message();
  // Larger than the socket buffers, so the writes must wait for the server to read while DoUpload
  // keeps sending.
  TestDocument doc(300 * 1000);  // more than a socket's buffer holds
  auto resp = (*conn)->DoUpload(Request(), "/printers/office", doc.Get(), In(10s));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_TRUE(IsTheAnswer(*resp));
  auto seen = server->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(Header(seen[0].Head, "Expect"), "100-continue");
  // Only the size of the attributes is used, and the request ID does not change that size.
  std::string attrs = ipp::Encode(Request());
  ASSERT_EQ(seen[0].Body.size(), attrs.size() + doc.Data.size());
  EXPECT_EQ(seen[0].Body.substr(attrs.size()), doc.Data);
  EXPECT_FALSE((*conn)->Broken());
}

// A document is never sent twice: a kept connection the server has closed
// is replaced before anything goes out, and a final answer instead of the
// go-ahead (here a login request) means the document was not taken.
TEST_F(CupsConnTest, UploadNeverSendsTheDocumentTwice) {
  // Step one answers the plain Do and then closes. Step two sends the login request early, before
  // any of the document. Step three gives the go-ahead.
  auto server = Serve({Step{.Answer = Ok(), .Close = true},
                       Step{.Answer = kAskPeerCred, .Close = false, .Early = true},
                       Step{.Answer = Ok(), .Close = false, .Continue = true}});
  auto conn = Conn::Open();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Do(Request(), "/"));
  // Waits until the close after step one is under way, so DoUpload finds the kept connection
  // closed.
  server->WaitRequests(1);
  TestDocument doc(5000);
  auto resp = (*conn)->DoUpload(Request(), "/printers/office", doc.Get(), In(10s));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_TRUE(IsTheAnswer(*resp));
  auto seen = server->Requests();
  ASSERT_EQ(seen.size(), 3u);
  // The login request came on a new connection, before the document.
  EXPECT_NE(seen[1].Conn, seen[0].Conn);
  // Not even the attributes went out: everything after the head waits for the go-ahead.
  EXPECT_EQ(seen[1].Body, "");
  EXPECT_EQ(Header(seen[1].Head, "Authorization"), std::nullopt);
  // The document went once, with the login, on yet another connection.
  EXPECT_NE(seen[2].Conn, seen[1].Conn);
  EXPECT_EQ(Header(seen[2].Head, "Authorization"), "PeerCred tester");
  EXPECT_EQ(seen[2].Body.substr(seen[2].Body.size() - doc.Data.size()), doc.Data);
}

TEST_F(CupsConnTest, UploadGivesUpAtTheDeadlineAndOnAnUnreadableDocument) {
  // No go-ahead ever comes: nothing of the document is sent.
  auto server = Serve({Step{.Answer = "", .Close = false}});
  auto conn = Conn::Open();
  ASSERT_TRUE(conn);
  TestDocument doc(100);
  auto resp = (*conn)->DoUpload(Request(), "/printers/office", doc.Get(), In(300ms));
  ASSERT_FALSE(resp);
  EXPECT_TRUE((*conn)->TimedOut());
  // Read was never called, so no octet of the document was taken.
  EXPECT_EQ(doc.Pos, 0u);

  auto failing = Serve({Step{.Answer = Ok(), .Close = false, .Continue = true}});
  conn = Conn::Open();
  ASSERT_TRUE(conn);
  // A Read that fails ends the upload, and its error comes back word for word.
  Upload broken{.Size = 10, .Read = [](char*, size_t) -> base::Result<size_t> {
                  return base::Fail(base::Error("read /x: Input/output error"));
                }};
  resp = (*conn)->DoUpload(Request(), "/printers/office", broken, In(10s));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "read /x: Input/output error");
  EXPECT_TRUE((*conn)->Broken());
}

TEST(CupsConn, EscapesPrinterNames) {
  struct Case {
    const char* Name;
    const char* Want;
  };
  // Letters, digits and "_-.~" stay as they are. Each octet of a UTF-8 character becomes %XX in
  // uppercase hex, and "#", "/", "?" and "%" are escaped too, so a name can never add a path
  // segment or a query.
  const Case cases[] = {
      {"Office_1-a.b~", "ipp://localhost/printers/Office_1-a.b~"},
      {"B\xc3\xbcro#2", "ipp://localhost/printers/B%C3%BCro%232"},
      {"a/b?c%", "ipp://localhost/printers/a%2Fb%3Fc%25"},
  };
  for (const Case& c : cases) EXPECT_EQ(PrinterURI(c.Name), c.Want) << c.Name;
  EXPECT_EQ(PrinterPath("B\xc3\xbcro#2"), "/printers/B%C3%BCro%232");
}

}  // namespace
}  // namespace printing::cupsconn
