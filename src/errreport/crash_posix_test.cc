// Crash capture through signals (POSIX).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "errreport/crash.h"
#include "errreport/crash_fixture_test.h"

namespace errreport {
namespace {

using testing_support::CrashTest;

// The death tests fork at the statement (the default style), so the child
// writes into the folder the parent made.
TEST_F(CrashTest, FatalSignalLeavesANoteThatTheNextStartReportsOnce) {
  // The child installs the handlers and dies by the signal; the note must
  // survive it.
  EXPECT_EXIT(
      {
        auto guard = InstallCrashHandlers(Reporter(), dir_);
        if (!guard) _exit(3);
        raise(SIGSEGV);
        _exit(4);
      },
      ::testing::KilledBySignal(SIGSEGV), "");

  struct stat st {};
  ASSERT_EQ(stat(Path(kCrashNoteName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<Event> sent;
  Reporter reporter([&](Event e) { sent.push_back(std::move(e)); });
  auto note = SendPendingCrash(reporter, dir_);
  ASSERT_TRUE(note) << note.error().Message();
  ASSERT_TRUE(note->has_value());
  EXPECT_EQ((*note)->Signal, SIGSEGV);
  EXPECT_EQ((*note)->Name, "SIGSEGV");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Level, "fatal");
  EXPECT_EQ(sent[0].Message, "The agent crashed");
  EXPECT_TRUE(
      sent[0].Contexts["velpadro"]["error"].starts_with("the agent ended on signal SIGSEGV at "))
      << sent[0].Contexts["velpadro"]["error"];

  // Removed: the next start has nothing to report.
  auto again = SendPendingCrash(reporter, dir_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(CrashTest, UncaughtExceptionIsSentBeforeTheProcessEnds) {
  const std::string out = Path("sent.txt");
  EXPECT_EXIT(
      {
        // The child writes what the reporter sends to a file the test reads.
        Reporter reporter([out](Event e) {
          std::ofstream(out) << e.Level << "\n"
                             << e.Message << "\n"
                             << e.Contexts["velpadro"]["error"] << "\n";
        });
        auto guard = InstallCrashHandlers(reporter, dir_);
        if (!guard) _exit(3);
        std::thread([] { throw std::runtime_error("bad state in C:\\data\\x.json"); }).join();
        _exit(4);
      },
      ::testing::KilledBySignal(SIGABRT), "bad state");

  auto text = base::ReadFile(out);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "fatal\nThe agent crashed\nbad state in <path>\n");
  // Sent at once, so no note is left for the next start.
  EXPECT_FALSE(std::filesystem::exists(Path(kCrashNoteName)));
}

TEST_F(CrashTest, GuardRestoresAndAllowsOneAtATime) {
  struct sigaction before {};
  sigaction(SIGSEGV, nullptr, &before);
  {
    auto first = InstallCrashHandlers(Reporter(), dir_);
    ASSERT_TRUE(first) << first.error().Message();
    auto second = InstallCrashHandlers(Reporter(), dir_);
    EXPECT_FALSE(second);
  }
  struct sigaction after {};
  sigaction(SIGSEGV, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  auto again = InstallCrashHandlers(Reporter(), dir_);
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace errreport
