#include "printing/cups/cupsconn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace printing::cupsconn {
namespace {

// What the fake server does with one request: sends `Answer` (raw HTTP,
// possibly nothing), then closes the connection when `Close` is set, else
// keeps it open and answers nothing more to it until the next request.
struct Step {
  std::string Answer;
  bool Close = false;
};

// A request as the server read it, and the connection it came on (from 1).
struct Seen {
  int Conn = 0;
  std::string Head;
  std::string Body;
};

// A cupsd stand-in on a Unix socket that answers requests from a script,
// in order, across connections; with the script used up it closes the
// connection.
class FakeServer {
 public:
  FakeServer(const std::string& path, std::vector<Step> script) : script_(std::move(script)) {
    listen_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = listen_.ok() &&
          ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listen_.get(), 16) == 0;
    int p[2];
    ok_ = ok_ && ::pipe2(p, O_CLOEXEC) == 0;
    if (!ok_) return;
    stop_read_.Reset(p[0]);
    stop_write_.Reset(p[1]);
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeServer() { Stop(); }

  bool ok() const { return ok_; }

  // Waits until the server has read `n` requests.
  void WaitRequests(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return seen_.size() >= n; });
  }

  // Ends the server; connections made and not yet accepted still count.
  void Stop() {
    if (!thread_.joinable()) return;
    char c = 0;
    (void)!::write(stop_write_.get(), &c, 1);
    thread_.join();
  }

  int Connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  struct Client {
    base::Fd Fd;
    int ID = 0;
    std::string In;
    bool Gone = false;
  };

  void Run() {
    std::vector<Client> clients;
    for (;;) {
      std::vector<pollfd> fds = {{stop_read_.get(), POLLIN, 0}, {listen_.get(), POLLIN, 0}};
      for (const Client& c : clients) fds.push_back({c.Fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        for (int fd; (fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
          ::close(fd);
          std::lock_guard lock(mu_);
          ++connections_;
        }
        return;
      }
      for (size_t i = 0; i < clients.size(); ++i) {
        if (fds[i + 2].revents) Serve(clients[i]);
      }
      std::erase_if(clients, [](const Client& c) { return c.Gone; });
      if (fds[1].revents) {
        int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          std::lock_guard lock(mu_);
          clients.push_back(Client{.Fd = base::Fd(fd), .ID = ++connections_, .In = {}});
        }
      }
    }
  }

  // Reads what came on `c` and answers every whole request in it.
  void Serve(Client& c) {
    char buf[4096];
    ssize_t n = ::recv(c.Fd.get(), buf, sizeof buf, 0);
    if (n <= 0) {
      c.Gone = true;
      return;
    }
    c.In.append(buf, static_cast<size_t>(n));
    for (;;) {
      size_t end = c.In.find("\r\n\r\n");
      if (end == std::string::npos) return;
      std::string head = c.In.substr(0, end);
      size_t length = 0;
      if (size_t at = head.find("\r\nContent-Length: "); at != std::string::npos)
        length = std::stoul(head.substr(at + 18));
      if (c.In.size() < end + 4 + length) return;
      std::string body = c.In.substr(end + 4, length);
      c.In.erase(0, end + 4 + length);
      Step step{.Answer = "", .Close = true};
      if (next_ < script_.size()) step = script_[next_++];
      {
        std::lock_guard lock(mu_);
        seen_.push_back(Seen{.Conn = c.ID, .Head = head, .Body = body});
      }
      cv_.notify_all();
      std::string_view out = step.Answer;
      while (!out.empty()) {
        ssize_t sent = ::send(c.Fd.get(), out.data(), out.size(), MSG_NOSIGNAL);
        if (sent <= 0) break;
        out.remove_prefix(static_cast<size_t>(sent));
      }
      if (step.Close) {
        c.Fd.Reset();
        c.Gone = true;
        return;
      }
    }
  }

  bool ok_ = false;
  base::Fd listen_, stop_read_, stop_write_;
  std::vector<Step> script_;  // used by the server's thread only
  size_t next_ = 0;           // the same
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;  // guarded by mu_
  int connections_ = 0;     // guarded by mu_
  std::thread thread_;
};

// The value of the header `key` in a request head, or nullopt.
std::optional<std::string> Header(const std::string& head, std::string_view key) {
  std::string want = "\r\n" + std::string(key) + ": ";
  size_t at = head.find(want);
  if (at == std::string::npos) return std::nullopt;
  size_t from = at + want.size();
  return head.substr(from, head.find("\r\n", from) - from);
}

ipp::Message Request() {
  ipp::Message r = ipp::Request(ipp::kGetPrinterAttributes);
  r.Add(ipp::kOperationGroup, ipp::kURI, "printer-uri", PrinterURI("office"));
  return r;
}

// The IPP body of the answers.
std::string AnswerBody() {
  ipp::Message a;
  a.Code = ipp::kOk;
  a.Add(ipp::kOperationGroup, ipp::kCharset, "attributes-charset", "utf-8");
  a.Add(ipp::kPrinterGroup, ipp::kName, "printer-name", "office");
  a.Add(ipp::kPrinterGroup, ipp::kEnum, "printer-state", 3);
  return ipp::Encode(a);
}

bool IsTheAnswer(const ipp::Message& m) {
  const ipp::Attribute* name = m.Find("printer-name", ipp::kPrinterGroup);
  const ipp::Attribute* state = m.Find("printer-state", ipp::kPrinterGroup);
  return m.Code == ipp::kOk && name && name->Text() == "office" && state && state->Int() == 3;
}

std::string Ok(std::string_view headers = "") {
  std::string body = AnswerBody();
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\n{}Content-Length: {}\r\n\r\n{}", headers,
      body.size(), body);
}

const std::string kAskPeerCred =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"CUPS\", PeerCred\r\n"
    "Content-Length: 0\r\n\r\n";

class CupsConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::string tmpl = std::string(::testing::TempDir()) + "cupsconn-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/state");
    ::setenv("CUPS_USER", "tester", 1);
    ::setenv("CUPS_STATEDIR", (dir_ + "/state").c_str(), 1);
    ::unsetenv("IPP_PORT");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name, value->c_str(), 1);
      else
        ::unsetenv(name);
    }
    std::filesystem::remove_all(dir_);
  }

  // A server on a socket of its own, made the current one.
  std::unique_ptr<FakeServer> Serve(std::vector<Step> script) {
    std::string path = fmt::format("{}/s{}.sock", dir_, ++servers_);
    ::setenv("CUPS_SERVER", path.c_str(), 1);
    auto s = std::make_unique<FakeServer>(path, std::move(script));
    EXPECT_TRUE(s->ok());
    return s;
  }

  static constexpr const char* kVars[] = {"CUPS_SERVER",     "CUPS_USER", "CUPS_STATEDIR",
                                          "CUPS_SERVERROOT", "HOME",      "IPP_PORT"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
  std::string dir_;
  int servers_ = 0;
};

TEST_F(CupsConnTest, ReadsEveryKindOfBody) {
  const std::string body = AnswerBody();
  ASSERT_GT(body.size(), 10u);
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
    sent.RequestID = 1;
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
    EXPECT_EQ(server->Connections(), c.Conns.back()) << c.What;
  }
}

TEST_F(CupsConnTest, GivesUpAtTheLimit) {
  auto server = Serve({{"", false}});
  auto conn = Conn::Open();
  ASSERT_TRUE(conn);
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
  std::thread asker([&] { resp = c.Do(Request(), "/", std::chrono::hours(1)); });
  server->WaitRequests(1);
  c.Shutdown();
  asker.join();
  EXPECT_FALSE(resp);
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
  };
  for (const Case& c : cases) {
    auto server = Serve({{c.Answer, false}});
    auto conn = Conn::Open();
    ASSERT_TRUE(conn) << c.What;
    auto resp = (*conn)->Do(Request(), "/");
    ASSERT_FALSE(resp) << c.What;
    EXPECT_NE(resp.error().Message().find(c.Want), std::string::npos)
        << c.What << ": " << resp.error().Message();
    EXPECT_FALSE((*conn)->TimedOut()) << c.What;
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
    c.Env ? ::setenv("CUPS_SERVER", c.Env, 1) : ::unsetenv("CUPS_SERVER");
    c.Port ? ::setenv("IPP_PORT", c.Port, 1) : ::unsetenv("IPP_PORT");
    put(home + "/.cups/client.conf", c.HomeConf);
    put(root + "/client.conf", c.RootConf);
    Server got = CurrentServer();
    EXPECT_EQ(got.Host, c.Want.Host) << c.What;
    EXPECT_EQ(got.Port, c.Want.Port) << c.What;
  }
  EXPECT_EQ(User(), "tester");
}

TEST(CupsConn, EscapesPrinterNames) {
  struct Case {
    const char* Name;
    const char* Want;
  };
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
