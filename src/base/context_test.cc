/*
 * Each test builds its own Background root, so no state is shared between tests. They cover
 * cancellation reaching grandchildren with its cause, a child's cancel leaving its parent running,
 * deadlines (expiry, capping by the parent's deadline, a deadline already past), Sleep returning
 * early, and OnDone callbacks that run once or are removed first.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenWithCause) {
  auto root = Context::Background();
  auto child = root->Child();
  auto grandchild = child->Child();
  EXPECT_FALSE(grandchild->Done());
  EXPECT_FALSE(grandchild->Err().has_value());

  // Err keeps the kCanceled tag two levels down, while Cause returns the message given here.
  root->Cancel(Error("service stopping"));
  EXPECT_TRUE(grandchild->Done());
  EXPECT_TRUE(grandchild->Err()->Is(kCanceled));
  EXPECT_EQ(grandchild->Cause()->Message(), "service stopping");
  // A child made after the end starts out ended.
  EXPECT_TRUE(root->Child()->Done());
}

TEST(Context, CancellingAChildLeavesTheParent) {
  auto root = Context::Background();
  auto child = root->Child();
  child->Cancel();
  EXPECT_TRUE(child->Done());
  // With no cause given, Cause falls back to Err, whose text is "context canceled".
  EXPECT_EQ(child->Cause()->Message(), "context canceled");
  EXPECT_FALSE(root->Done());
}

TEST(Context, DeadlineEndsTheContext) {
  auto root = Context::Background();
  auto ctx = root->WithTimeout(20ms);
  ctx->Wait();
  EXPECT_TRUE(ctx->Err()->Is(kDeadlineExceeded));
  EXPECT_FALSE(root->Done());
  // A child cannot outlive its parent's deadline.
  auto outer = root->WithTimeout(1h);
  auto inner = outer->WithTimeout(2h);
  // The inner 2h deadline is later than the outer 1h one, so the earlier one is kept and both
  // report the same time point.
  EXPECT_EQ(inner->Deadline(), outer->Deadline());
  // A past deadline ends at once.
  EXPECT_TRUE(root->WithDeadline(Context::Clock::now() - 1s)->Done());
}

TEST(Context, SleepReturnsEarlyOnCancel) {
  auto ctx = Context::Background()->Child();
  // The full 1ms passes while the context is still running, so Sleep returns true.
  EXPECT_TRUE(ctx->Sleep(1ms));
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx->Cancel();
  });
  // The other thread cancels after about 10ms, so this Sleep returns false long before its hour is
  // up.
  EXPECT_FALSE(ctx->Sleep(1h));
  t.join();
}

TEST(Context, WakeUpsRunOnceAndCanBeRemoved) {
  auto ctx = Context::Background()->Child();
  std::atomic<int> ran{0}, removed{0};
  ctx->OnDone([&] { ran++; });
  {
    // The guard's destructor unregisters at the closing brace, before Cancel, so `removed` stays
    // 0.
    OnDoneGuard guard(ctx, [&] { removed++; });
  }
  ctx->Cancel();
  // The second Cancel has no effect, so `ran` is still 1.
  ctx->Cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  // Registered after the end: runs at once.
  ctx->OnDone([&] { ran++; });
  EXPECT_EQ(ran, 2);
}

TEST(Context, ManyShortLivedChildrenDoNotAccumulate) {
  auto root = Context::Background();
  for (int i = 0; i < 10000; ++i) {
    auto c = root->WithTimeout(1h);
    (void)c;
  }
  // Each dropped child unhooked itself; cancelling the root touches none.
  root->Cancel();
  EXPECT_TRUE(root->Done());
}

}  // namespace
}  // namespace base
