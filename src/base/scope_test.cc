/*
 * Checks that ScopeExit runs its function once when a block ends normally, once when an exception
 * leaves it, and not at all after Dismiss.
 */
#include "base/scope.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace base {
namespace {

TEST(ScopeExitTest, RunsOnReturnAndExceptionButNotWhenDismissed) {
  int runs = 0;
  {
    ScopeExit guard([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  try {
    ScopeExit guard([&] { ++runs; });
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 2);
  {
    ScopeExit guard([&] { ++runs; });
    guard.Dismiss();
  }
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace base
