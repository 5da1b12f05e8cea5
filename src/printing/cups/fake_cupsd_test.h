// A cupsd stand-in for unit tests: a server on a Unix socket that answers
// IPP-over-HTTP requests from a script.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "printing/cups/ipp.h"

namespace printing::fakecups {

// An IPP request ID in an answer that stands for the ID of the request it
// answers: the server writes that ID over these four octets.
inline constexpr uint32_t kEchoID = 0x5EC0ED1D;

// What the fake server does with one request: sends `Answer` (raw HTTP,
// possibly nothing; kEchoID in it replaced), then `Later` on its own, then
// closes the connection when `Close` is set, else keeps it open and answers
// nothing more to it until the next request.
struct Step {
  std::string Answer;
  bool Close = false;
  std::string Later;
  // For a scripted server, once the head of a request is in: with Continue,
  // "100 Continue" first (the body is awaited and Answer follows it); with
  // Early, Answer at once, the body not awaited.
  bool Continue = false;
  bool Early = false;
};

// A request as the server read it, and the connection it came on (from 1).
struct Seen {
  int Conn = 0;
  std::string Head;
  std::string Body;
};

// A cupsd stand-in on a Unix socket that answers requests from a script,
// in order, across connections; with the script used up it closes the
// connection. Or it answers each request with what a handler makes of it,
// on the server's thread.
class FakeServer {
 public:
  using Handler = std::function<Step(const Seen&)>;

  FakeServer(const std::string& path, std::vector<Step> script) : script_(std::move(script)) {
    handler_ = [this](const Seen&) {
      if (next_ < script_.size()) return script_[next_++];
      return Step{.Answer = "", .Close = true, .Later = ""};
    };
    Start(path);
  }

  FakeServer(const std::string& path, Handler handler) : handler_(std::move(handler)) {
    Start(path);
  }
  ~FakeServer() { Stop(); }

  bool ok() const { return ok_; }

  // Waits until the server has read `n` requests.
  void WaitRequests(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return seen_.size() >= n; });
  }

  // Waits until the server has sent what it had for `n` requests.
  void WaitAnswered(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return answered_ >= n; });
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
  void Start(const std::string& path) {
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

  struct Client {
    base::Fd Fd;
    int ID = 0;
    std::string In;
    bool Gone = false;
    bool Continued = false;  // 100 Continue sent for the request under way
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
      // Only a scripted server knows its next step before the body is in.
      const Step* next = next_ < script_.size() ? &script_[next_] : nullptr;
      const bool early = next && next->Early;
      if (c.In.size() < end + 4 + length && !early) {
        if (next && next->Continue && !c.Continued) {
          c.Continued = true;
          Send(c, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        return;
      }
      c.Continued = false;
      std::string body = early ? "" : c.In.substr(end + 4, length);
      c.In.erase(0, early ? end + 4 : end + 4 + length);
      Seen seen{.Conn = c.ID, .Head = head, .Body = body};
      Step step = handler_(seen);
      if (body.size() >= 8) {
        const std::string echo = {
            static_cast<char>(kEchoID >> 24), static_cast<char>((kEchoID >> 16) & 0xff),
            static_cast<char>((kEchoID >> 8) & 0xff), static_cast<char>(kEchoID & 0xff)};
        for (size_t at; (at = step.Answer.find(echo)) != std::string::npos;)
          step.Answer.replace(at, 4, body, 4, 4);
      }
      {
        std::lock_guard lock(mu_);
        seen_.push_back(std::move(seen));
      }
      cv_.notify_all();
      Send(c, step.Answer);
      Send(c, step.Later);
      {
        std::lock_guard lock(mu_);
        ++answered_;
      }
      cv_.notify_all();
      if (step.Close) {
        c.Fd.Reset();
        c.Gone = true;
        return;
      }
    }
  }

  static void Send(Client& c, std::string_view out) {
    while (!out.empty()) {
      ssize_t sent = ::send(c.Fd.get(), out.data(), out.size(), MSG_NOSIGNAL);
      if (sent <= 0) break;
      out.remove_prefix(static_cast<size_t>(sent));
    }
  }

  bool ok_ = false;
  base::Fd listen_, stop_read_, stop_write_;
  Handler handler_;           // called on the server's thread only
  std::vector<Step> script_;  // a scripted server's steps; server's thread only
  size_t next_ = 0;           // the same
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;  // guarded by mu_
  int connections_ = 0;     // guarded by mu_
  size_t answered_ = 0;     // guarded by mu_
  std::thread thread_;
};

// The value of the header `key` in a request head, or nullopt.
inline std::optional<std::string> Header(const std::string& head, std::string_view key) {
  std::string want = "\r\n" + std::string(key) + ": ";
  size_t at = head.find(want);
  if (at == std::string::npos) return std::nullopt;
  size_t from = at + want.size();
  return head.substr(from, head.find("\r\n", from) - from);
}

// An HTTP answer carrying `m` (an operation group put first when it has
// none), as the answer to the request it answers.
inline Step Answer(ipp::Message m) {
  m.RequestID = kEchoID;
  if (m.Groups.empty() || m.Groups[0].Tag != ipp::kOperationGroup)
    m.Groups.insert(m.Groups.begin(), ipp::Group{.Tag = ipp::kOperationGroup, .Attrs = {}});
  std::string body = ipp::Encode(m);
  return Step{.Answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\n"
                                    "Content-Length: {}\r\n\r\n{}",
                                    body.size(), body),
              .Close = false,
              .Later = ""};
}

// An answer with status `code` and nothing but the character set.
inline ipp::Message Status(uint16_t code) {
  ipp::Message m;
  m.Code = code;
  m.Add(ipp::kOperationGroup, ipp::kCharset, "attributes-charset", "utf-8");
  return m;
}

// Keeps the CUPS settings of the environment and restores them; Serve makes
// a scripted server the current one.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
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
  }

  // A server on a socket of its own, made the current one.
  template <typename ScriptOrHandler>
  std::unique_ptr<FakeServer> Serve(ScriptOrHandler script) {
    std::string path = fmt::format("{}/s{}.sock", dir_, ++servers_);
    ::setenv("CUPS_SERVER", path.c_str(), 1);
    auto s = std::make_unique<FakeServer>(path, std::move(script));
    EXPECT_TRUE(s->ok());
    return s;
  }
  std::unique_ptr<FakeServer> Serve(std::vector<Step> script) {
    return Serve<std::vector<Step>>(std::move(script));
  }

  static constexpr const char* kVars[] = {"CUPS_SERVER",     "CUPS_USER", "CUPS_STATEDIR",
                                          "CUPS_SERVERROOT", "HOME",      "IPP_PORT"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
  base::ScopedTempDir scratch_{"fakecups-"};
  std::string dir_ = scratch_.Path();
  int servers_ = 0;
};

}  // namespace printing::fakecups
