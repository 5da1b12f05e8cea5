// Crash capture on Windows. The crashing program is this test program run
// again with only the helper below (disabled, so it runs only when asked
// for), which reads what to do from the environment.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "errreport/crash.h"
#include "errreport/crash_fixture_test.h"

namespace errreport {
namespace {

using testing_support::CrashTest;

TEST(CrashHelper, DISABLED_Run) {
  const char* mode = std::getenv("VP_CRASH_MODE");
  const char* dir = std::getenv("VP_CRASH_DIR");
  ASSERT_TRUE(mode && dir);
  const std::string out = base::JoinPath(dir, "sent.txt");
  Reporter reporter;
  if (std::string(mode) == "throw") {
    // What the reporter sends goes to a file the test reads.
    reporter = Reporter([out](Event e) {
      std::ofstream(out, std::ios::binary) << e.Level << "\n"
                                           << e.Message << "\n"
                                           << e.Contexts["velpadro"]["error"] << "\n";
    });
  }
  auto guard = InstallCrashHandlers(reporter, dir);
  if (!guard) ::ExitProcess(70);
  if (std::string(mode) == "fault") {
    // A page nobody may touch (Wine lets a write to address 0 through).
    int* volatile locked =
        static_cast<int*>(::VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS));
    *locked = 1;
  } else if (std::string(mode) == "throw") {
    std::thread([] { throw std::runtime_error("bad state in C:\\data\\x.json"); }).join();
  } else if (std::string(mode) == "abort") {
    std::abort();
  }
  ::ExitProcess(71);
}

class CrashWindowsTest : public CrashTest {
 protected:
  // Runs the helper in `mode`; returns its exit status.
  int RunHelper(const std::string& mode) {
    auto self = base::ExecutablePath();
    EXPECT_TRUE(self);
    base::CommandResult res;
    (void)base::RunCommand(
        base::Context::Background(), *self,
        {"--gtest_filter=CrashHelper.DISABLED_Run", "--gtest_also_run_disabled_tests",
         // GoogleTest would catch the fault itself.
         "--gtest_catch_exceptions=0"},
        {.Env = {{"VP_CRASH_MODE", mode}, {"VP_CRASH_DIR", dir_}}}, &res);
    return res.ExitCode;
  }
};

TEST_F(CrashWindowsTest, UnhandledExceptionLeavesANoteThatTheNextStartReportsOnce) {
  EXPECT_EQ(static_cast<DWORD>(RunHelper("fault")), EXCEPTION_ACCESS_VIOLATION);

  std::vector<Event> sent;
  Reporter reporter([&](Event e) { sent.push_back(std::move(e)); });
  auto note = SendPendingCrash(reporter, dir_);
  ASSERT_TRUE(note) << note.error().Message();
  ASSERT_TRUE(note->has_value());
  EXPECT_EQ(static_cast<DWORD>((*note)->Signal), EXCEPTION_ACCESS_VIOLATION);
  EXPECT_EQ((*note)->Name, "EXCEPTION_ACCESS_VIOLATION");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Level, "fatal");
  EXPECT_TRUE(sent[0].Contexts["velpadro"]["error"].starts_with(
      "the agent ended on signal EXCEPTION_ACCESS_VIOLATION at "))
      << sent[0].Contexts["velpadro"]["error"];
  auto again = SendPendingCrash(reporter, dir_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
}

TEST_F(CrashWindowsTest, AbortLeavesANote) {
  EXPECT_EQ(RunHelper("abort"), 3);
  auto note = SendPendingCrash(Reporter(), dir_);
  ASSERT_TRUE(note) << note.error().Message();
  ASSERT_TRUE(note->has_value());
  EXPECT_EQ((*note)->Name, "SIGABRT");
}

TEST_F(CrashWindowsTest, UncaughtExceptionIsSentBeforeTheProcessEnds) {
  EXPECT_EQ(RunHelper("throw"), 3);
  auto text = base::ReadFile(Path("sent.txt"));
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "fatal\nThe agent crashed\nbad state in <path>\n");
  // Sent at once, so no note is left for the next start.
  EXPECT_TRUE(base::Stat(Path(kCrashNoteName)).error().IsNotExist());
}

TEST_F(CrashWindowsTest, GuardRestoresAndAllowsOneAtATime) {
  auto current = [] {
    LPTOP_LEVEL_EXCEPTION_FILTER f = ::SetUnhandledExceptionFilter(nullptr);
    ::SetUnhandledExceptionFilter(f);
    return f;
  };
  LPTOP_LEVEL_EXCEPTION_FILTER before = current();
  {
    auto first = InstallCrashHandlers(Reporter(), dir_);
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_NE(current(), before);
    EXPECT_FALSE(InstallCrashHandlers(Reporter(), dir_));
  }
  EXPECT_EQ(current(), before);
  EXPECT_TRUE(InstallCrashHandlers(Reporter(), dir_));
}

}  // namespace
}  // namespace errreport
