#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/files.h"
#include "status/socket.h"

namespace status {
namespace {

using namespace std::chrono_literals;

// A time limit for reads whose timing is not under test: long enough for a
// loaded machine, never reached when the server works.
constexpr auto kPatient = 120s;

// Waits until the peer has closed its end of `fd`.
void WaitForHangUp(int fd) {
  for (;;) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, -1) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return;
  }
}

// A raw client connection to `path`; -1 when the connect fails.
int Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it ends the stream (or resets it).
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

class StatusSocketTest : public testing::Test {
 protected:
  void SetUp() override { opts_.Path = base::JoinPath(root_, "run/velpadro/status.sock"); }
  void TearDown() override { Stop(); }

  // Starts serving snapshots whose "protocol" counts the clients served and
  // that carry `printers` printers.
  void Start(int printers = 1) {
    ctx_ = base::Context::Background()->Child();
    std::promise<void> ready;
    auto listening = ready.get_future();
    server_ = std::thread([this, printers, ready = std::move(ready)]() mutable {
      bool told = false;
      ServeOptions opts = opts_;
      opts.Listening = [&] {
        told = true;
        ready.set_value();
      };
      result_ = Serve(
          ctx_,
          [this, printers] {
            Snapshot s;
            s.Version = "1.2.3";
            s.Protocol = ++served_;
            for (int i = 0; i < printers; i++) {
              s.Printers.push_back({"printer-" + std::to_string(i) + std::string(200, 'x'),
                                    "",
                                    false,
                                    {"paper_out"},
                                    i});
            }
            s.At = std::chrono::system_clock::now();
            return s;
          },
          opts);
      ended_ = true;
      if (!told) ready.set_value();
    });
    // Waits until the server listens, or gives up.
    listening.wait();
    ASSERT_FALSE(ended_) << result_.error().Message();
  }
  void Stop() {
    if (ctx_) ctx_->Cancel();
    if (server_.joinable()) server_.join();
  }

  base::ScopedTempDir tmp_{"vp-status-"};
  std::string root_ = tmp_.Path();
  ServeOptions opts_;
  base::ContextPtr ctx_;
  std::thread server_;
  std::atomic<int> served_{0};
  std::atomic<bool> ended_{false};
  base::Status result_;
};

TEST_F(StatusSocketTest, EachClientGetsAFreshSnapshot) {
  Start();
  auto first = Read(kPatient, opts_.Path);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = Read(kPatient, opts_.Path);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(first->Version, "1.2.3");
  EXPECT_EQ(first->Protocol, 1);
  EXPECT_EQ(second->Protocol, 2);
  EXPECT_GT(second->At, first->At);

  struct stat sb;
  ASSERT_EQ(stat(opts_.Path.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISSOCK(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 0777, 0666u);
  ASSERT_EQ(stat(base::DirName(opts_.Path).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0755u);

  Stop();
  EXPECT_TRUE(result_);
  EXPECT_FALSE(std::filesystem::exists(opts_.Path));
}

// A client that never reads is cut off after the write limit: it sees a
// partial snapshot, which does not decode.
TEST_F(StatusSocketTest, ClientThatNeverReadsIsCutOffAtTheWriteLimit) {
  opts_.WriteLimit = 300ms;
  Start(20000);  // several MB: far more than the socket buffer takes
  int idle = Dial(opts_.Path);
  ASSERT_GE(idle, 0);
  WaitForHangUp(idle);
  std::string partial = ReadAll(idle);
  ::close(idle);
  EXPECT_FALSE(Decode(partial));
}

// While a client sits on its unread snapshot, later clients are served and
// a stop does not wait for it. The write limit is far beyond the test, so
// that the later client's several MB never race it on a loaded machine.
TEST_F(StatusSocketTest, ClientThatNeverReadsHoldsNobody) {
  opts_.WriteLimit = 24h;
  Start(20000);
  int idle = Dial(opts_.Path);
  ASSERT_GE(idle, 0);
  // Its snapshot is made first: the server's threads otherwise take turns
  // in any order.
  pollfd first{idle, POLLIN, 0};
  ASSERT_EQ(::poll(&first, 1, -1), 1);
  // Served whole while the first client still sits on its unread snapshot.
  auto s = Read(kPatient, opts_.Path);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Printers.size(), 20000u);
  EXPECT_EQ(s->Protocol, 2);
  Stop();  // would wait a day for the idle client's writer
  EXPECT_TRUE(result_);
  ::close(idle);
}

TEST_F(StatusSocketTest, GarbageFromClientIsIgnored) {
  Start();
  int fd = Dial(opts_.Path);
  ASSERT_GE(fd, 0);
  std::string junk(100000, '\x7f');
  (void)!::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  std::string got = ReadAll(fd);
  ::close(fd);
  auto s = Decode(got);
  ASSERT_TRUE(s) << got;
  EXPECT_EQ(s->Protocol, 1);

  auto next = Read(kPatient, opts_.Path);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->Protocol, 2);
}

TEST_F(StatusSocketTest, StaleSocketReplacedOtherFilesKept) {
  // A socket file left by a dead agent.
  std::filesystem::create_directories(base::DirName(opts_.Path));
  int old = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, opts_.Path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(old, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(old);
  Start();
  auto s = Read(kPatient, opts_.Path);
  EXPECT_TRUE(s) << s.error().Message();
  Stop();

  std::ofstream(opts_.Path) << "keep me";
  auto st = Serve(
      base::Context::Background()->Child(), [] { return Snapshot{}; }, opts_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("status socket: ", 0), 0u) << st.error().Message();
  EXPECT_EQ(*base::ReadFile(opts_.Path), "keep me");
}

TEST_F(StatusSocketTest, ReadFailures) {
  // No agent: fails at once with the connect error, not the time-out.
  auto missing = Read(kReadLimit, opts_.Path);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().Is(kStatusTimeout));
  EXPECT_NE(missing.error().Message().find("status.sock"), std::string::npos);

  // A listener that never answers: the time limit ends the wait.
  std::filesystem::create_directories(base::DirName(opts_.Path));
  int mute = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, opts_.Path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(mute, 4), 0);
  auto silent = Read(200ms, opts_.Path);
  ::close(mute);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().Is(kStatusTimeout));
  EXPECT_EQ(silent.error().Message(), "the agent's status did not answer in time");
}

TEST_F(StatusSocketTest, AnswerOverTheSizeLimitIsRefusedUnread) {
  std::filesystem::create_directories(base::DirName(opts_.Path));
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, opts_.Path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // One valid snapshot just under the limit, then one of ten times the
  // limit; what the server managed to send of the large one is counted.
  std::string fits = R"({"version":")";
  fits += std::string(kMaxSnapshotBytes - fits.size() - 64, 'v');
  fits += R"(","at":"2024-05-03T09:00:00Z"})";
  std::atomic<size_t> sent{0};
  std::thread server([&] {
    for (int round = 0; round < 2; ++round) {
      int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string data =
          round == 0 ? fits : R"({"version":")" + std::string(10 * kMaxSnapshotBytes, 'v');
      size_t off = 0;
      while (off < data.size()) {
        ssize_t n = ::send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;  // the reader hung up
        off += static_cast<size_t>(n);
      }
      if (round == 1) sent = off;
      ::close(c);
    }
  });
  auto ok = Read(kPatient, opts_.Path);
  auto big = Read(kPatient, opts_.Path);
  server.join();
  ::close(listener);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Version.size(), fits.size() - 42);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "the agent's status is larger than 8 MiB");
  // The reader stopped near the limit (what the socket buffers hold aside).
  EXPECT_LT(sent.load(), 2 * kMaxSnapshotBytes);
}

TEST(StatusSocketPathTest, RuntimeDirFromEnvironment) {
  ::setenv("VELPADRO_RUNTIME_DIR", "/tmp/vp-rt", 1);
  EXPECT_EQ(SocketPath(), "/tmp/vp-rt/status.sock");
  ::setenv("VELPADRO_RUNTIME_DIR", "", 1);
  EXPECT_EQ(SocketPath(), "/run/velpadro/status.sock");
  ::unsetenv("VELPADRO_RUNTIME_DIR");
}

}  // namespace
}  // namespace status
