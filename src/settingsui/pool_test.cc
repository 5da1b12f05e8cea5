#include "settingsui/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace settingsui {
namespace {

TEST(WorkerPoolTest, AFullQueueRefusesInsteadOfGrowing) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;  // guarded by mu
  int started = 0;    // guarded by mu
  std::atomic<int> done{0};
  auto blocked = [&] {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    ++done;
  };
  {
    WorkerPool pool(2, 3);
    ASSERT_TRUE(pool.Post(blocked));
    ASSERT_TRUE(pool.Post(blocked));
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return started == 2; });  // both threads busy
    }
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.Post([&] { ++done; }));
    EXPECT_FALSE(pool.Post([&] { ++done; }));
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }  // the destructor runs what was queued, then joins
  EXPECT_EQ(done.load(), 5);
}

}  // namespace
}  // namespace settingsui
