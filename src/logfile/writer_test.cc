/*
 * Tests of Writer driven by the fixture's hand-moved clock: the switch to a new file at local
 * midnight, Close leaving the writer usable, pruning by file name against a cutoff day, a failed
 * open or folder creation followed by recovery, and whole lines from two writers and several
 * threads sharing one file. Each test builds its own Writer over the fixture's temporary folder
 * and then checks the files on disk directly.
 */
#include "logfile/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/files.h"
#include "logfile/writer_fixture_test.h"

namespace logfile {
namespace {

using namespace testing_support;

// The clock stands 100 ms before midnight, then 100 ms after; the second Write sees a new day, so
// it must release the old descriptor and open the new day's file, leaving each line in its own
// file.
TEST_F(WriterTest, MidnightSwitchesToTheNewDaysFileAndClosesTheOld) {
  Time now = Local(2024, 5, 3, 23, 59, 59, 900);
  Writer w(root_.string(), {}, ClockAt(&now));
  ASSERT_TRUE(w.Write("before\n"));
  fs::path old_file = root_ / "agent-2024-05-03.log";
  EXPECT_TRUE(HoldsOpen(old_file.string()));

  now = Local(2024, 5, 4, 0, 0, 0, 100);
  ASSERT_TRUE(w.Write("after\n"));
  EXPECT_EQ(Slurp(old_file), "before\n");
  EXPECT_EQ(Slurp(root_ / "agent-2024-05-04.log"), "after\n");
  EXPECT_FALSE(HoldsOpen(old_file.string()));
  EXPECT_TRUE(HoldsOpen((root_ / "agent-2024-05-04.log").string()));
  ASSERT_TRUE(w.Close());
  EXPECT_FALSE(HoldsOpen((root_ / "agent-2024-05-04.log").string()));
}

TEST_F(WriterTest, CloseKeepsTheWriterUsableAndNeverTruncates) {
  Time now = Local(2024, 5, 3, 10, 0, 0);
  Writer w(root_.string(), {}, ClockAt(&now));
  // Close with no file open must still report success.
  EXPECT_TRUE(w.Close()) << "closing a writer that never wrote";
  ASSERT_TRUE(w.Write("one\n"));
  ASSERT_TRUE(w.Close());
  ASSERT_TRUE(w.Write("two\n"));
  // A second writer (another run of the process) appends too.
  Writer again(root_.string(), {}, ClockAt(&now));
  ASSERT_TRUE(again.Write("three\n"));
  // Neither the reopen after Close nor a second Writer on the same folder truncates, so all three
  // lines remain in write order.
  EXPECT_EQ(Slurp(root_ / "agent-2024-05-03.log"), "one\ntwo\nthree\n");
}

TEST_F(WriterTest, PrunesByNameWithTheCutoffDay) {
  struct Case {
    const char* Name;
    std::chrono::nanoseconds Keep;
    std::set<std::string> Before;
    std::set<std::string> After;
  };
  const std::set<std::string> strangers = {
      "agent-2024-05-02.log.bak", "agent-old.log",        "agent-2024-5-2.log",
      "Agent-2024-05-02.log",     "other-2024-05-02.log", "agent-.log",
  };
  auto with = [&](std::set<std::string> s) {
    s.insert(strangers.begin(), strangers.end());
    return s;
  };
  // Now is 2024-05-10. With the default week the cutoff day is 2024-05-03, so 04-30 and 05-02 go
  // while 05-03 and 05-09 stay and the Write adds 05-10. With 24 hours the cutoff is 05-09, so
  // 05-08 goes. Ten-character names compare as text against "2024-05-03": "1999-99-99" and
  // "2024-05-0!" ('!' sorts before '3') go, while "2024-05-0x" and "ABCDEFGHIJ" sort after it and
  // stay. Names not of that shape, the strangers, always stay.
  const Case cases[] = {
      {"default week keeps the cutoff day",
       {},
       with({"agent-2024-04-30.log", "agent-2024-05-02.log", "agent-2024-05-03.log",
             "agent-2024-05-09.log"}),
       with({"agent-2024-05-03.log", "agent-2024-05-09.log", "agent-2024-05-10.log"})},
      {"one day keeps today and yesterday", std::chrono::hours(24),
       with({"agent-2024-05-08.log", "agent-2024-05-09.log"}),
       with({"agent-2024-05-09.log", "agent-2024-05-10.log"})},
      // Names that sort oddly still compare as plain text.
      {"ten-character names that are not dates",
       {},
       {"agent-1999-99-99.log", "agent-2024-05-0!.log", "agent-2024-05-0x.log",
        "agent-ABCDEFGHIJ.log"},
       {"agent-2024-05-0x.log", "agent-ABCDEFGHIJ.log", "agent-2024-05-10.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::path dir = root_ / "case";
    // Each case starts from an empty folder, so files left by an earlier case cannot change the
    // next one's result.
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& n : c.Before) std::ofstream(dir / n) << "old\n";
    Time now = Local(2024, 5, 10, 9, 0, 0);
    Writer w(dir.string(), c.Keep, ClockAt(&now));
    ASSERT_TRUE(w.Write("today\n"));
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, c.After);
  }
}

// Pruning goes by entry name alone, so a folder named like an old day's file is removed as well.
TEST_F(WriterTest, PrunesOldFoldersByNameToo) {
  fs::create_directories(root_ / "agent-2024-01-01.log");
  Time now = Local(2024, 5, 10, 9, 0, 0);
  Writer w(root_.string(), {}, ClockAt(&now));
  ASSERT_TRUE(w.Write("x\n"));
  EXPECT_FALSE(fs::exists(root_ / "agent-2024-01-01.log"));
}

// A folder with an entry in it occupies today's file name, so the open fails with EISDIR and the
// error names the file. Pruning follows only a successful open, so the January file must survive
// the failure and disappear once the next Write opens the file.
TEST_F(WriterTest, FailedOpenWritesNothingAndALaterWriteRecovers) {
  Time now = Local(2024, 5, 3, 9, 0, 0);
  fs::path blocker = root_ / "agent-2024-05-03.log";
  fs::create_directories(blocker / "inside");
  fs::path older = root_ / "agent-2024-01-01.log";
  std::ofstream(older) << "old\n";

  Writer w(root_.string(), {}, ClockAt(&now));
  auto n = w.Write("lost\n");
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error().Message(), ::testing::StartsWith("cannot open the log file: "));
  EXPECT_THAT(n.error().Message(), ::testing::HasSubstr("agent-2024-05-03.log"));
  EXPECT_EQ(n.error().Errno(), EISDIR);
  EXPECT_TRUE(fs::exists(older)) << "no file was opened, so nothing was pruned";

  fs::remove_all(blocker);
  ASSERT_TRUE(w.Write("kept\n"));
  EXPECT_EQ(Slurp(blocker), "kept\n");
  EXPECT_FALSE(fs::exists(older));
}

// The folder's parent is a regular file, so creating the folder fails; the Write fails and nothing
// appears at that path.
TEST_F(WriterTest, FolderThatCannotBeCreatedFailsTheWrite) {
  std::ofstream(root_ / "file") << "x";
  Time now = Local(2024, 5, 3, 9, 0, 0);
  Writer w((root_ / "file" / "logs").string(), {}, ClockAt(&now));
  auto n = w.Write("lost\n");
  ASSERT_FALSE(n);
  EXPECT_FALSE(fs::exists(root_ / "file" / "logs"));
}

// Two writers stand for two processes (agent and update guard) appending to
// the same day's file from several threads: every line must land whole.
TEST_F(WriterTest, ConcurrentAppendersNeverLoseOrSplitLines) {
  Time now = Local(2024, 5, 3, 9, 0, 0);
  Writer a(root_.string(), {}, ClockAt(&now));
  Writer b(root_.string(), {}, ClockAt(&now));
  // Even threads write through `a`, odd ones through `b`; each line is over 200 bytes, 1200 lines
  // in all.
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  const std::string pad(200, 'p');
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Writer& w = (t % 2 == 0) ? a : b;
      for (int i = 0; i < kLines; ++i) {
        if (!w.Write(fmt::format("t{} i{} {}\n", t, i, pad))) failures++;
      }
    });
  }
  // Clearing the vector joins every jthread, so the file is complete before it is read.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);

  std::istringstream in(Slurp(root_ / "agent-2024-05-03.log"));
  std::set<std::string> seen;
  std::string line;
  while (std::getline(in, line)) {
    // A line split or interleaved with another would not end with the full padding; the loop below
    // then requires each of the 1200 prefixes to have arrived.
    ASSERT_TRUE(line.ends_with(pad)) << line;
    seen.insert(line.substr(0, line.size() - pad.size()));
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) EXPECT_TRUE(seen.contains(fmt::format("t{} i{} ", t, i)));
  }
}

}  // namespace
}  // namespace logfile
