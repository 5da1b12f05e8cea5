/*
 * Checks the Windows named-pipe endpoint: a fixture thread runs Serve on a pipe name unique to the
 * process and test, and Read is called against it. A Gate can hold the snapshot producer while the
 * first client is served, which shows that a second client finds no free instance and fails at
 * once instead of waiting. Other tests cover a stopped agent, a server that never writes, and the
 * access list read back from the pipe.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/pipe.h"
#include "net/pipeacl_windows_testing.h"
#include "status/socket.h"

namespace status {
namespace {

using namespace std::chrono_literals;

// A time limit for reads whose timing is not under test: long enough for a
// loaded machine, never reached when the server works.
constexpr auto kPatient = 120s;

// The process id plus a counter keeps parallel test processes and successive tests from sharing a
// pipe name.
std::string UniqueName() {
  static std::atomic<int> n{0};
  return fmt::format(R"(\\.\pipe\vp-status-test-{}-{})", ::GetCurrentProcessId(), n++);
}

// A gate the snapshot producer can be held at.
struct Gate {
  // Guards Open and Waiting. Cv signals both a change of Open and a new waiter, which is why every
  // change calls notify_all.
  std::mutex Mu;
  std::condition_variable Cv;
  // Starts open, so producers pass straight through unless a test closes the gate.
  bool Open = true;
  // How many producers are inside Pass right now.
  int Waiting = 0;

  void Close() {
    std::lock_guard l(Mu);
    Open = false;
  }
  void Release() {
    std::lock_guard l(Mu);
    Open = true;
    Cv.notify_all();
  }
  // The producer counts itself and notifies before it blocks, so WaitForWaiter wakes even while
  // the gate stays closed.
  void Pass() {
    std::unique_lock l(Mu);
    Waiting++;
    Cv.notify_all();
    Cv.wait(l, [&] { return Open; });
    Waiting--;
  }
  // Returns false when no producer arrives within kPatient (120 s).
  bool WaitForWaiter() {
    std::unique_lock l(Mu);
    return Cv.wait_for(l, kPatient, [&] { return Waiting > 0; });
  }
};

class StatusPipeTest : public testing::Test {
 protected:
  void TearDown() override { Stop(); }

  // Serves snapshots whose "protocol" counts the clients served.
  void Start() {
    // ready_ is set by Listening and again after Serve returns, so Start cannot hang when Serve
    // fails before it listens.
    server_ = std::thread([this] {
      ServeOptions opts{.Path = name_};
      opts.Listening = [this] {
        std::lock_guard l(mu_);
        ready_ = true;
        cv_.notify_all();
      };
      result_ = Serve(
          ctx_,
          [this] {
            gate_.Pass();
            Snapshot s;
            s.Version = "1.2.3";
            s.Protocol = ++served_;
            s.At = std::chrono::system_clock::now();
            return s;
          },
          opts);
      std::lock_guard l(mu_);
      ready_ = true;
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    // Wakes once the pipe listens or Serve has already ended.
    cv_.wait(l, [&] { return ready_; });
  }
  // The gate is released before the cancel, because Serve returns only once every client has been
  // let go, and a producer held at the gate would keep join waiting. Calling Stop a second time,
  // as TearDown does, finds the thread already joined.
  base::Status Stop() {
    gate_.Release();
    ctx_->Cancel();
    if (server_.joinable()) server_.join();
    return result_;
  }

  const std::string name_ = UniqueName();
  base::ContextPtr ctx_ = base::Context::Background()->Child();
  Gate gate_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;  // guarded by mu_: the server listens or has ended
  std::thread server_;
  std::atomic<int> served_{0};
  base::Status result_;
};

// Protocol 1 then 2 and a later At show that the producer runs again for each client.
TEST_F(StatusPipeTest, EachClientGetsAWholeFreshSnapshot) {
  Start();
  auto first = Read(kPatient, name_);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = Read(kPatient, name_);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(first->Version, "1.2.3");
  EXPECT_EQ(first->Protocol, 1);
  EXPECT_EQ(second->Protocol, 2);
  EXPECT_GT(second->At, first->At);
  EXPECT_TRUE(Stop());
}

TEST_F(StatusPipeTest, AClientThatComesWhileAnotherIsServedFailsAtOnce) {
  // Closed before Start, so the first client's producer blocks inside the gate and its pipe
  // instance stays taken.
  gate_.Close();
  Start();
  base::Result<Snapshot> first = base::Fail(base::Error("not read"));
  std::thread reader([&] { first = Read(kPatient, name_); });
  // Only once the producer is waiting does the test know that the first client holds the instance.
  ASSERT_TRUE(gate_.WaitForWaiter());
  // The first client holds the only instance there is while it is served.
  auto second = Read(kPatient, name_);
  ASSERT_FALSE(second);
  // The busy-pipe code comes from the single dial attempt, not from the time limit.
  EXPECT_EQ(second.error().FindCode(net::kPipeBusyCode) != nullptr, true)
      << second.error().Message();
  EXPECT_FALSE(second.error().Is(kStatusTimeout));
  // Lets the first client's producer finish so that its Read succeeds with Protocol 1.
  gate_.Release();
  reader.join();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Protocol, 1);
}

TEST_F(StatusPipeTest, WithTheAgentStoppedReadFailsAtOnce) {
  // Nothing serves name_ in this test, so the dial finds no pipe.
  auto got = Read(kPatient, name_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().IsNotExist()) << got.error().Message();
  EXPECT_FALSE(got.error().Is(kStatusTimeout));
}

TEST_F(StatusPipeTest, AServerThatSaysNothingTimesOut) {
  // A pipe that takes the client and never writes.
  auto ctx = base::Context::Background()->Child();
  std::mutex mu;
  std::condition_variable cv;
  bool listening = false;
  // The handler waits on its connection context, so the client connects but never gets a byte and
  // only the 200 ms limit ends its Read.
  std::thread server([&] {
    (void)net::ServePipe(ctx,
                         {.Name = name_,
                          .Sddl = kPipeSddl,
                          .Listening =
                              [&] {
                                std::lock_guard l(mu);
                                listening = true;
                                cv.notify_all();
                              }},
                         [](const base::ContextPtr& c, net::Stream, uint32_t) { c->Wait(); });
  });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return listening; });
  }
  auto got = Read(200ms, name_);
  // Cancelling ends the waiting handler, without which join would never return.
  ctx->Cancel();
  server.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kStatusTimeout));
  EXPECT_EQ(got.error().Message(), "the agent's status did not answer in time");
}

TEST_F(StatusPipeTest, ThePipeCarriesItsAccessList) {
  // Wine does not enforce the list; it keeps it, so it is read back.
  gate_.Close();
  Start();
  auto got = net::testing::PipeDacl(name_);
  ASSERT_TRUE(got) << got.error().Message();
  // The literal repeats kPipeSddl, so a change to the constant makes this test fail.
  auto want = net::testing::SddlDacl("D:P(A;;GRGW;;;AU)(A;;GA;;;SY)(A;;GA;;;BA)");
  ASSERT_TRUE(want);
  EXPECT_EQ(*got, *want);
  EXPECT_TRUE(Stop());
}

}  // namespace
}  // namespace status
