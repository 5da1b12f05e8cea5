// Saves of the job store asked for while another is being written share
// one write.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "hub/jobstore.h"

namespace hub {

class JobStorePeer {
 public:
  static uint64_t Asked(JobStore& s) {
    base::MutexLock lock(s.mu_);
    return s.save_asked_;
  }
};

namespace {

namespace fs = std::filesystem;

class GroupedSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.Init(dir_, base::Logger());
    ASSERT_TRUE(store_.Load());
  }
  void TearDown() override { base::SetWriteFaultHookForTesting(nullptr); }

  // Holds the next state-file write at its sync until Release; `fail` is
  // the errno the held write then fails with (0: it succeeds).
  void HoldFirstWrite(int fail) {
    base::SetWriteFaultHookForTesting([this, fail](base::WriteStep step, const std::string&) {
      if (step != base::WriteStep::kSync) return 0;
      std::unique_lock lock(mu_);
      if (held_done_) return fail_rest_;
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      held_done_ = true;
      return fail;
    });
  }
  void WaitHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  base::ScopedTempDir tmp_{"jobstore-save-"};
  std::string dir_ = tmp_.Path();
  JobStore store_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, released_ = false, held_done_ = false;
  int fail_rest_ = 0;
};

Report FailedReport(const std::string& id) {
  return Report{kReportFailed, id, kCodePrintFailed, ""};
}

TEST_F(GroupedSaveTest, WaitingSavesShareTheNextWrite) {
  uint64_t before = store_.SaveWrites();
  HoldFirstWrite(0);
  std::thread first([&] { EXPECT_TRUE(store_.AddReport(FailedReport("a"))); });
  WaitHeld();
  std::vector<std::thread> more;
  for (const char* id : {"b", "c", "d"})
    more.emplace_back([&, id] { EXPECT_TRUE(store_.AddReport(FailedReport(id))); });
  // Every later save has been asked for (and so waits) before the first
  // write ends.
  while (JobStorePeer::Asked(store_) < 4) std::this_thread::yield();
  Release();
  first.join();
  for (auto& t : more) t.join();
  EXPECT_EQ(store_.SaveWrites() - before, 2u);

  // The file holds every report.
  JobStore again;
  again.Init(dir_, base::Logger());
  ASSERT_TRUE(again.Load());
  for (const char* id : {"a", "b", "c", "d"}) EXPECT_EQ(again.ReportsOf(id).size(), 1u) << id;
}

// A shared write that fails fails every save it stood for.
TEST_F(GroupedSaveTest, ASharedFailureIsEveryones) {
  HoldFirstWrite(0);
  fail_rest_ = ENOSPC;
  std::thread first([&] { EXPECT_TRUE(store_.AddReport(FailedReport("a"))); });
  WaitHeld();
  std::vector<std::thread> more;
  int failed = 0;
  std::mutex fm;
  for (const char* id : {"b", "c"}) {
    more.emplace_back([&, id] {
      if (!store_.AddReport(FailedReport(id))) {
        std::lock_guard lock(fm);
        ++failed;
      }
    });
  }
  while (JobStorePeer::Asked(store_) < 3) std::this_thread::yield();
  Release();
  first.join();
  for (auto& t : more) t.join();
  EXPECT_EQ(failed, 2);
}

}  // namespace
}  // namespace hub
