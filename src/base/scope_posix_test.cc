// The descriptor owner (POSIX only).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fd.h"

namespace base {
namespace {

TEST(FdTest, ClosesOnceAndMovesOwnership) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd a(raw);
    // After the move `a` owns nothing, so the block's end closes the descriptor once, through `b`.
    Fd b(std::move(a));
    EXPECT_FALSE(a.ok());
    EXPECT_EQ(b.get(), raw);
  }
  // fcntl on a closed descriptor returns -1, which is how the test sees the close.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "the descriptor should be closed";
  int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  {
    Fd c(kept);
    // Release hands ownership back, so c's destructor leaves the descriptor open.
    EXPECT_EQ(c.Release(), kept);
  }
  EXPECT_NE(::fcntl(kept, F_GETFD), -1) << "a released descriptor stays open";
  ::close(kept);
}

}  // namespace
}  // namespace base
