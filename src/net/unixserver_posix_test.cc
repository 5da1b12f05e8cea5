#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/files.h"
#include "net/unixserver.h"

namespace net {
namespace {

using namespace std::chrono_literals;

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// A non-blocking client connection; an invalid Fd with errno set when the
// connect is refused.
base::Fd Dial(const std::string& path) {
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  auto addr = AddressOf(path);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    fd.Reset();
    errno = err;
  }
  return fd;
}

// Binds a socket file at `path` the way a dead or another agent left it.
void BindSocketFile(const std::string& path) {
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  auto addr = AddressOf(path);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
}

// Counts connections being handled and holds each until released or the
// server stops.
struct Gate {
  std::mutex Mu;
  std::condition_variable Cv;
  int Active = 0;       // guarded by mu
  int Served = 0;       // guarded by mu
  bool Opened = false;  // guarded by mu

  ConnHandler Handler() {
    return [this](const base::ContextPtr& ctx, base::Fd) {
      base::OnDoneGuard wake(ctx, [this] {
        std::lock_guard lock(Mu);
        Cv.notify_all();
      });
      std::unique_lock lock(Mu);
      Active++;
      Served++;
      Cv.notify_all();
      Cv.wait(lock, [&] { return Opened || ctx->Done(); });
      Active--;
    };
  }
  void WaitServed(int n) {
    std::unique_lock lock(Mu);
    Cv.wait(lock, [&] { return Served >= n; });
  }
  void Open() {
    std::lock_guard lock(Mu);
    Opened = true;
    Cv.notify_all();
  }
};

class UnixServerTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vp-unixserver-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    path_ = base::JoinPath(root_, "run/x.sock");
  }
  void TearDown() override {
    Stop();
    std::filesystem::remove_all(root_);
  }

  void Start(UnixServerOptions opts, ConnHandler handle) {
    auto server = UnixServer::Listen(opts);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    ctx_ = base::Context::Background()->Child();
    thread_ = std::thread([this, handle] { result_ = server_->Serve(ctx_, handle); });
  }
  void Stop() {
    if (ctx_) ctx_->Cancel();
    if (thread_.joinable()) thread_.join();
  }

  std::string root_, path_;
  std::unique_ptr<UnixServer> server_;
  base::ContextPtr ctx_;
  std::thread thread_;
  base::Status result_;
};

TEST_F(UnixServerTest, PlaceOfTheSocket) {
  // A stale socket is replaced; the mode is the one asked for, umask or not.
  std::filesystem::create_directories(base::DirName(path_));
  BindSocketFile(path_);
  ASSERT_FALSE(Dial(path_).ok());
  auto server = UnixServer::Listen({.Path = path_, .Mode = 0660});
  ASSERT_TRUE(server) << server.error().Message();
  struct stat now;
  ASSERT_EQ(::lstat(path_.c_str(), &now), 0);
  EXPECT_TRUE(S_ISSOCK(now.st_mode));
  EXPECT_EQ(now.st_mode & 0777, 0660u);
  EXPECT_TRUE(Dial(path_).ok()) << "the stale socket is still there: " << std::strerror(errno);
  server->reset();
  EXPECT_FALSE(std::filesystem::exists(path_));

  // Anything but a socket stays as it is.
  struct Case {
    const char* Name;
    std::function<void(const std::string&)> Make;
  };
  std::vector<Case> cases = {
      {"file", [](const std::string& p) { std::ofstream(p) << "keep me"; }},
      {"folder", [](const std::string& p) { std::filesystem::create_directory(p); }},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"symlink to a socket",
       [this](const std::string& p) {
         BindSocketFile(path_ + ".target");
         std::filesystem::create_symlink(path_ + ".target", p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(path_);
    c.Make(path_);
    struct stat before;
    ASSERT_EQ(::lstat(path_.c_str(), &before), 0);
    auto refused = UnixServer::Listen({.Path = path_});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Message().find("is not a socket"), std::string::npos)
        << refused.error().Message();
    ASSERT_EQ(::lstat(path_.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, before.st_ino);
    EXPECT_EQ(now.st_mode, before.st_mode);
  }
  struct stat target;
  ASSERT_EQ(::lstat((path_ + ".target").c_str(), &target), 0);
  EXPECT_TRUE(S_ISSOCK(target.st_mode));
}

TEST_F(UnixServerTest, ANewerServersSocketIsKeptOnTheWayOut) {
  Gate gate;
  Start({.Path = path_}, gate.Handler());
  // Another agent takes the path over while this one still runs.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  BindSocketFile(path_);
  struct stat newer;
  ASSERT_EQ(::lstat(path_.c_str(), &newer), 0);
  Stop();
  EXPECT_TRUE(result_);
  struct stat after;
  ASSERT_EQ(::lstat(path_.c_str(), &after), 0) << "the newer socket was removed";
  EXPECT_EQ(after.st_ino, newer.st_ino);
}

TEST_F(UnixServerTest, ConnectionsBeyondTheCapWaitInTheBacklog) {
  Gate gate;
  Start({.Path = path_, .MaxConnections = 2, .Backlog = 2}, gate.Handler());
  std::vector<base::Fd> clients;
  for (int i = 0; i < 2; i++) clients.push_back(Dial(path_));
  gate.WaitServed(2);
  // Two more fit in the backlog; beyond it connecting fails at once.
  // (Linux takes one more than the backlog asks for.)
  int queued = 0;
  for (;;) {
    base::Fd c = Dial(path_);
    if (!c.ok()) {
      EXPECT_EQ(errno, EAGAIN);
      break;
    }
    clients.push_back(std::move(c));
    ASSERT_LE(++queued, 3) << "the backlog does not end";
  }
  EXPECT_GE(queued, 2);
  {
    std::lock_guard lock(gate.Mu);
    EXPECT_EQ(gate.Active, 2);
  }
  // Freed slots take the queued clients.
  gate.Open();
  gate.WaitServed(2 + queued);
  Stop();
  EXPECT_TRUE(result_);
}

TEST_F(UnixServerTest, StopEndsAndJoinsEveryHandler) {
  Gate gate;  // never opened: handlers end only with the server's context
  std::atomic<int> returned{0};
  Start({.Path = path_, .MaxConnections = 4},
        [&gate, &returned, h = gate.Handler()](const base::ContextPtr& ctx, base::Fd c) {
          h(ctx, std::move(c));
          returned++;
        });
  std::vector<base::Fd> clients;
  for (int i = 0; i < 3; i++) clients.push_back(Dial(path_));
  gate.WaitServed(3);
  Stop();
  EXPECT_TRUE(result_);
  EXPECT_EQ(returned.load(), 3);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

}  // namespace
}  // namespace net
