#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/pipe.h"
#include "net/pipeacl_windows_testing.h"

namespace net {
namespace {

using namespace std::chrono_literals;

constexpr char kApiSddl[] = "D:P(A;;GRGW;;;IU)(A;;GA;;;SY)(A;;GA;;;BA)";
constexpr char kStatusSddl[] = "D:P(A;;GRGW;;;AU)(A;;GA;;;SY)(A;;GA;;;BA)";
// How long a test waits for an event that must come before it calls the
// case failed (never the measure of anything).
constexpr auto kEventLimit = 30s;

// A pipe name no other test (or test run) uses.
std::string UniqueName(std::string_view what) {
  static std::atomic<int> n{0};
  return fmt::format(R"(\\.\pipe\vp-test-{}-{}-{})", what, ::GetCurrentProcessId(), n++);
}

// A flag that handlers and the test wait on.
struct Signal {
  std::mutex Mu;
  std::condition_variable Cv;
  int Count = 0;

  void Add() {
    std::lock_guard l(Mu);
    Count++;
    Cv.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock l(Mu);
    return Cv.wait_for(l, kEventLimit, [&] { return Count >= n; });
  }
};

// Runs ServePipe on a thread of its own; Start returns once the first
// instance waits. Stop ends it and returns ServePipe's result.
class Server {
 public:
  ~Server() { (void)Stop(); }

  void Start(PipeServerOptions opts, PipeHandler handle) {
    Signal listening;
    opts.Listening = [&] { listening.Add(); };
    thread_ = std::jthread([this, opts, handle] { result_ = ServePipe(ctx_, opts, handle); });
    ASSERT_TRUE(listening.WaitFor(1));
  }

  base::Status Stop() {
    ctx_->Cancel();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  base::ContextPtr ctx_ = base::Context::Background()->Child();
  base::Status result_;
  std::jthread thread_;
};

// Reads until the end of the stream.
base::Result<std::string> ReadAll(Stream& s) {
  std::string out;
  for (;;) {
    auto n = s.ReadSome(out, 65536, Clock::now() + kEventLimit);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
  }
}

// Answers one line with "<line> from <pid>" and closes.
void EchoHandler(const base::ContextPtr&, Stream conn, uint32_t pid) {
  std::string got;
  while (got.find('\n') == std::string::npos) {
    auto n = conn.ReadSome(got, 4096, Clock::now() + kEventLimit);
    if (!n || *n == 0) return;
  }
  got.resize(got.find('\n'));
  (void)conn.WriteAll(fmt::format("{} from {}", got, pid), Clock::now() + kEventLimit);
}

base::Result<std::string> Ask(const std::string& name, const std::string& line,
                              const PipeDialOptions& opts = {}) {
  auto conn = DialPipe(base::Context::Background(), name, opts);
  if (!conn) return base::Fail(conn.error());
  if (auto st = conn->WriteAll(line + "\n", Clock::now() + kEventLimit); !st)
    return base::Fail(st.error());
  return ReadAll(*conn);
}

TEST(PipeTest, ServesAndDialsWithTheClientsProcessId) {
  Server server;
  const std::string name = UniqueName("echo");
  server.Start({.Name = name, .Sddl = kApiSddl}, EchoHandler);
  for (const char* line : {"first", "second"}) {
    auto got = Ask(name, line);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, fmt::format("{} from {}", line, ::GetCurrentProcessId()));
  }
  EXPECT_TRUE(server.Stop());
}

TEST(PipeTest, ServesSeveralClientsAtOnce) {
  // Each handler holds its client until all three are being served: only a
  // server that serves them side by side gets there.
  constexpr int kClients = 3;
  Signal active;
  Server server;
  const std::string name = UniqueName("many");
  server.Start({.Name = name, .Sddl = kApiSddl},
               [&](const base::ContextPtr& ctx, Stream c, uint32_t pid) {
                 active.Add();
                 if (!active.WaitFor(kClients)) return;
                 EchoHandler(ctx, std::move(c), pid);
               });
  std::vector<std::jthread> clients;
  std::vector<std::string> answers(kClients);
  for (int i = 0; i < kClients; i++) {
    clients.emplace_back([&, i] {
      auto got = Ask(name, fmt::format("c{}", i), {.Attempts = 20});
      answers[i] = got ? *got : got.error().Message();
    });
  }
  clients.clear();
  for (int i = 0; i < kClients; i++) {
    EXPECT_EQ(answers[i], fmt::format("c{} from {}", i, ::GetCurrentProcessId()));
  }
  EXPECT_TRUE(server.Stop());
}

TEST(PipeTest, OneAtATimeServerIsBusyForTheNextClientWhichFailsAtOnce) {
  Signal serving, release;
  Server server;
  const std::string name = UniqueName("one");
  server.Start({.Name = name, .Sddl = kStatusSddl, .MaxInstances = 16, .OneAtATime = true},
               [&](const base::ContextPtr& ctx, Stream c, uint32_t pid) {
                 serving.Add();
                 release.WaitFor(1);
                 EchoHandler(ctx, std::move(c), pid);
               });
  auto first = DialPipe(base::Context::Background(), name);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(serving.WaitFor(1));

  int busy_calls = 0;
  auto second = DialPipe(base::Context::Background(), name,
                         {.Attempts = 1, .Busy = [&](int) { busy_calls++; }});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Code(), kPipeBusyCode);
  EXPECT_EQ(busy_calls, 1);

  release.Add();
  ASSERT_TRUE(first->WriteAll("one\n", Clock::now() + kEventLimit));
  auto answer = ReadAll(*first);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(*answer, fmt::format("one from {}", ::GetCurrentProcessId()));
  // The next instance comes once the first client is done.
  auto third = Ask(name, "three", {.Attempts = 20});
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_EQ(*third, fmt::format("three from {}", ::GetCurrentProcessId()));
  EXPECT_TRUE(server.Stop());
}

TEST(PipeTest, OneAtATimeServerNeverSeemsGoneBetweenClients) {
  // A client that comes after one was served and before the next instance
  // exists finds the pipe busy, as while a client is served, not missing as
  // when the server is stopped.
  const std::string name = UniqueName("between");
  std::optional<base::Error> between;
  Server server;
  server.Start({.Name = name,
                .Sddl = kStatusSddl,
                .MaxInstances = 16,
                .OneAtATime = true,
                .BetweenClients =
                    [&] {
                      if (between) return;
                      auto c = DialPipe(base::Context::Background(), name);
                      between = c ? base::Error("connected") : c.error();
                    }},
               EchoHandler);
  auto first = Ask(name, "one");
  ASSERT_TRUE(first) << first.error().Message();
  // The next client is served once the first instance has been replaced.
  auto second = Ask(name, "two", {.Attempts = 20});
  ASSERT_TRUE(second) << second.error().Message();
  ASSERT_TRUE(between.has_value());
  EXPECT_EQ(between->Code(), kPipeBusyCode) << between->Message();
  EXPECT_TRUE(server.Stop());
}

TEST(PipeTest, SideBySideServerNeverSeemsGoneWhenAHandlerEndsAtOnce) {
  // A handler done before the server went on to wait again: a client that
  // comes then still finds an instance, never a missing pipe.
  const std::string name = UniqueName("quick");
  Signal handled;
  std::optional<base::Status> between;
  Server server;
  server.Start({.Name = name,
                .Sddl = kApiSddl,
                .BetweenClients =
                    [&] {
                      if (between) return;
                      ASSERT_TRUE(handled.WaitFor(1));
                      auto c = DialPipe(base::Context::Background(), name);
                      between = c ? base::Ok() : base::Fail(c.error());
                    }},
               [&](const base::ContextPtr& ctx, Stream c, uint32_t pid) {
                 EchoHandler(ctx, std::move(c), pid);
                 handled.Add();
               });
  auto first = Ask(name, "one");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(server.Stop());
  ASSERT_TRUE(between.has_value());
  EXPECT_TRUE(*between) << between->error().Message();
}

// Only the server's first instance claims the name (a pipe of that name
// made by another process before, a squatter or a second agent, then fails
// the server rather than being joined); the later ones join the server's
// own pipe. Wine ignores the claim, so the flags are checked as passed.
TEST(PipeTest, OnlyTheFirstInstanceClaimsTheName) {
  for (bool one_at_a_time : {false, true}) {
    std::mutex mu;
    std::vector<std::pair<uint32_t, uint32_t>> created;
    const std::string name = UniqueName("first");
    Server server;
    server.Start({.Name = name,
                  .Sddl = kApiSddl,
                  .OneAtATime = one_at_a_time,
                  .Creating =
                      [&](uint32_t open_mode, uint32_t pipe_mode) {
                        std::lock_guard l(mu);
                        created.emplace_back(open_mode, pipe_mode);
                      }},
                 EchoHandler);
    for (const char* line : {"one", "two"}) {
      auto got = Ask(name, line, {.Attempts = 20});
      ASSERT_TRUE(got) << got.error().Message();
    }
    EXPECT_TRUE(server.Stop());
    std::lock_guard l(mu);
    ASSERT_GE(created.size(), 3u) << one_at_a_time;
    for (size_t i = 0; i < created.size(); i++) {
      const auto [open_mode, pipe_mode] = created[i];
      EXPECT_EQ((open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0, i == 0)
          << "instance " << i << ", one at a time: " << one_at_a_time;
      EXPECT_EQ(open_mode & ~DWORD{FILE_FLAG_FIRST_PIPE_INSTANCE},
                DWORD{PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED});
      EXPECT_EQ(pipe_mode, DWORD{PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                 PIPE_REJECT_REMOTE_CLIENTS});
    }
  }
}

TEST(PipeTest, BusyClientWaitsForAFreeInstanceAndRetries) {
  // One instance allowed, held by the first client until the second one
  // has found the pipe busy; then it is freed and the second gets through.
  Signal serving, release;
  std::atomic<int> handled{0};
  Server server;
  const std::string name = UniqueName("retry");
  server.Start({.Name = name, .Sddl = kApiSddl, .MaxInstances = 1},
               [&](const base::ContextPtr& ctx, Stream c, uint32_t pid) {
                 serving.Add();
                 if (++handled == 1) release.WaitFor(1);
                 EchoHandler(ctx, std::move(c), pid);
               });
  auto first = DialPipe(base::Context::Background(), name);
  ASSERT_TRUE(first);
  ASSERT_TRUE(serving.WaitFor(1));
  std::jthread first_client([&] {
    (void)first->WriteAll("one\n", Clock::now() + kEventLimit);
    (void)ReadAll(*first);
    first = base::Fail(base::Error("closed"));  // closes the connection
  });

  int busy_tries = 0;
  auto second = Ask(name, "two", {.Attempts = 20, .Busy = [&](int tries) {
                                    busy_tries = tries;
                                    release.Add();
                                  }});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, fmt::format("two from {}", ::GetCurrentProcessId()));
  EXPECT_GE(busy_tries, 1);
  EXPECT_TRUE(server.Stop());
}

TEST(PipeTest, BusyClientGivesUpAfterItsAttempts) {
  Signal release;
  Server server;
  const std::string name = UniqueName("giveup");
  server.Start({.Name = name, .Sddl = kApiSddl, .MaxInstances = 1},
               [&](const base::ContextPtr& ctx, Stream, uint32_t) {
                 release.WaitFor(1);
                 (void)ctx;
               });
  auto first = DialPipe(base::Context::Background(), name);
  ASSERT_TRUE(first);
  std::vector<int> tries;
  auto second = DialPipe(base::Context::Background(), name,
                         {.Attempts = 3, .Retry = 1ms, .Busy = [&](int t) { tries.push_back(t); }});
  release.Add();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Code(), kPipeBusyCode);
  EXPECT_EQ(tries, (std::vector<int>{1, 2, 3}));
}

TEST(PipeTest, MissingPipeFailsAtOnce) {
  int busy_calls = 0;
  auto conn = DialPipe(base::Context::Background(), UniqueName("none"),
                       {.Attempts = 20, .Busy = [&](int) { busy_calls++; }});
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().IsNotExist()) << conn.error().Message();
  EXPECT_EQ(busy_calls, 0);
}

TEST(PipeTest, ServerWritesMoreThanTheBufferThenClosesAndTheClientReadsItAll) {
  const std::string payload(300000, 'x');
  Server server;
  const std::string name = UniqueName("big");
  server.Start({.Name = name, .Sddl = kStatusSddl, .MaxInstances = 16, .OneAtATime = true},
               [&](const base::ContextPtr&, Stream c, uint32_t) {
                 (void)c.WriteAll(payload, Clock::now() + kEventLimit);
               });
  auto conn = DialPipe(base::Context::Background(), name);
  ASSERT_TRUE(conn);
  auto got = ReadAll(*conn);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), payload.size());
  EXPECT_EQ(*got, payload);
}

TEST(PipeTest, ReadPastItsDeadlineTimesOut) {
  Signal release;
  Server server;
  const std::string name = UniqueName("slow");
  server.Start({.Name = name, .Sddl = kApiSddl},
               [&](const base::ContextPtr&, Stream, uint32_t) { release.WaitFor(1); });
  auto conn = DialPipe(base::Context::Background(), name);
  ASSERT_TRUE(conn);
  std::string out;
  auto n = conn->ReadSome(out, 10, Clock::now());
  release.Add();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(kTimeout)) << n.error().Message();
}

TEST(PipeTest, StopCancelsThePendingConnectAndTheHandlersReads) {
  // A client that connects and sends nothing: its handler waits in a read
  // with no deadline until the stop shuts the stream down.
  Signal reading;
  std::atomic<bool> read_ended{false};
  Server server;
  const std::string name = UniqueName("stop");
  server.Start({.Name = name, .Sddl = kApiSddl},
               [&](const base::ContextPtr& ctx, Stream c, uint32_t) {
                 base::OnDoneGuard stop(ctx, [&c] { c.Shutdown(); });
                 reading.Add();
                 std::string out;
                 auto n = c.ReadSome(out, 10, Clock::time_point::max());
                 read_ended = n && *n == 0;
               });
  auto conn = DialPipe(base::Context::Background(), name);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(reading.WaitFor(1));
  // Returns only when the waiting instance's connect was cancelled and the
  // handler's read came back.
  EXPECT_TRUE(server.Stop());
  EXPECT_TRUE(read_ended);
}

TEST(PipeTest, ShutdownEndsAReadOnAnotherThread) {
  Server server;
  Signal release;
  const std::string name = UniqueName("shut");
  server.Start({.Name = name, .Sddl = kApiSddl},
               [&](const base::ContextPtr&, Stream, uint32_t) { release.WaitFor(1); });
  auto conn = DialPipe(base::Context::Background(), name);
  ASSERT_TRUE(conn);
  Signal started;
  base::Result<size_t> n = 1;
  std::jthread reader([&] {
    started.Add();
    std::string out;
    n = conn->ReadSome(out, 10, Clock::time_point::max());
  });
  ASSERT_TRUE(started.WaitFor(1));
  conn->Shutdown();
  reader.join();
  release.Add();
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 0u);
}

TEST(PipeTest, InstancesCarryTheGivenSecurityDescriptor) {
  // Wine keeps the descriptor but does not enforce it, so the test reads it
  // back rather than trying a refused client.
  for (const char* sddl : {kApiSddl, kStatusSddl}) {
    SCOPED_TRACE(sddl);
    Server server;
    Signal release;
    const std::string name = UniqueName("sddl");
    server.Start({.Name = name, .Sddl = sddl},
                 [&](const base::ContextPtr&, Stream, uint32_t) { release.WaitFor(1); });
    auto want = testing::SddlDacl(sddl);
    ASSERT_TRUE(want);
    EXPECT_TRUE(want->Protected);
    EXPECT_EQ(want->Entries.size(), 3u);
    auto got = testing::PipeDacl(name);
    release.Add();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, *want);
  }
}

TEST(PipeTest, ABadSecurityDescriptorFailsTheServerWithItsCode) {
  bool handled = false;
  auto st = ServePipe(base::Context::Background(),
                      {.Name = UniqueName("bad"), .Sddl = "D:P(not an entry)"},
                      [&](const base::ContextPtr&, Stream, uint32_t) { handled = true; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code(), kPipeSecurityCode);
  EXPECT_FALSE(handled);
}

}  // namespace
}  // namespace net
