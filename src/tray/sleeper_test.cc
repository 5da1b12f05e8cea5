#include "tray/sleeper.h"

#include <gtest/gtest.h>

#include <thread>

namespace tray {
namespace {

using namespace std::chrono_literals;

TEST(SleeperTest, PauseEndsWhenTheTimePassesOrTheContextEnds) {
  auto ctx = base::Context::Background()->Child();
  Sleeper sleeper(ctx);
  EXPECT_TRUE(sleeper.Sleep(1ms));
  EXPECT_TRUE(sleeper.Sleep(0ms));

  // A pause far longer than any test ends as soon as the context is
  // cancelled from another thread (a lost wake-up would hang here).
  std::jthread canceller([ctx] { ctx->Cancel(); });
  EXPECT_FALSE(sleeper.Sleep(24h));
  // Once ended, every pause ends at once.
  EXPECT_FALSE(sleeper.Sleep(24h));
}

TEST(SleeperTest, ContextEndedBeforehand) {
  auto ctx = base::Context::Background()->Child();
  ctx->Cancel();
  Sleeper sleeper(ctx);
  EXPECT_FALSE(sleeper.Sleep(24h));
}

}  // namespace
}  // namespace tray
