#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/process.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Whether `pid` still runs (a zombie or a vanished process does not).
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(RunCommand, MergesOutputAndPassesArgumentsVerbatim) {
  auto ctx = Context::Background();
  // One write per stream, alternating, so the merged order is fixed.
  auto r = RunCommand(
      ctx, "sh",
      {"-c", "echo out1; echo err1 >&2; printf '%s|' \"$@\"", "sh", "a b", "$(id)", ";", "'\""});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Output, "out1\nerr1\na b|$(id)|;|'\"|");
  EXPECT_EQ(r->ExitCode, 0);
}

TEST(RunCommand, OutputThatIsNotUTF8IsRepaired) {
  // Text in another encoding (a Latin-1 message, a file name) comes back as
  // valid UTF-8, whatever the exit status.
  for (const std::string status : {"0", "1"}) {
    CommandResult res;
    (void)RunCommand(Context::Background(), "/bin/sh",
                     {"-c", "printf 'B\\374ro \\342\\202\\254 Bad\\377\\376Name'; exit " + status},
                     {}, &res);
    EXPECT_EQ(res.Output, "B\xef\xbf\xbdro \xe2\x82\xac Bad\xef\xbf\xbd\xef\xbf\xbdName") << status;
  }
}

TEST(RunCommand, ExitStatusKeepsOutput) {
  CommandResult res;
  auto r = RunCommand(Context::Background(), "/bin/sh", {"-c", "echo boom; exit 3"}, {}, &res);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "exit status 3");
  EXPECT_FALSE(r.error().Is(kCommandTimedOut));
  EXPECT_EQ(res.Output, "boom\n");
  EXPECT_EQ(res.ExitCode, 3);
}

TEST(RunCommand, MissingProgram) {
  auto r = RunCommand(Context::Background(), "/nonexistent/prog", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCommandNotStarted));
  EXPECT_EQ(r.error().Message(), "fork/exec /nonexistent/prog: No such file or directory");
  EXPECT_TRUE(r.error().IsNotExist());
}

TEST(RunCommand, TimeLimitKillsTheWholeGroup) {
  CommandResult res;
  // The grandchild keeps the output pipe open; only a group kill ends the wait.
  auto r = RunCommand(Context::Background(), "sh", {"-c", "sleep 60 & echo $!; wait"},
                      {.Timeout = 300ms}, &res);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCommandTimedOut));
  EXPECT_EQ(r.error().Message(), "signal: killed");
  EXPECT_EQ(res.Signal, SIGKILL);
  pid_t grandchild = std::stoi(res.Output);
  // The kill is sent at once; a loaded machine may take a while to reap it.
  for (int i = 0; i < 3000 && Running(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Running(grandchild));
}

TEST(RunCommand, ContextEndKillsTheChild) {
  auto ctx = Context::Background()->Child();
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx->Cancel();
  });
  auto r = RunCommand(ctx, "sleep", {"60"});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(kCommandTimedOut));
  EXPECT_TRUE(ctx->Done());

  // An already ended context starts nothing.
  auto again = RunCommand(ctx, "sh", {"-c", "exit 0"});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kCanceled));
}

TEST(RunCommand, ExitedChildWithLingeringGrandchildReturns) {
  // The child exits at once; its background grandchild holds the pipe. The
  // call must still return, with the child's status.
  auto r = RunCommand(Context::Background(), "sh",
                      {"-c", "sleep 5 >/dev/null 2>&1 & sleep 5 & echo done"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Output, "done\n");
}

TEST(RunCommand, EnvironmentAndFolder) {
  auto r = RunCommand(Context::Background(), "sh", {"-c", "echo \"$VP_TEST_VALUE\"; pwd"},
                      {.Env = {{"VP_TEST_VALUE", "x=y z"}}, .Dir = "/tmp"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Output, "x=y z\n/tmp\n");
}

TEST(RunCommand, OutputCap) {
  auto r = RunCommand(Context::Background(), "sh", {"-c", "head -c 100000 /dev/zero"},
                      {.MaxOutput = 1000});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Output.size(), 1000u);
}

TEST(StartDetached, PassesArgumentsAndLeavesNoChild) {
  ScopedTempDir dir;
  std::string fifo = dir / "out";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The program writes its arguments into the FIFO; reading it waits for
  // that, not for time.
  auto st = StartDetached("/bin/sh", {"-c", "printf '%s|' \"$@\" > \"$0\"", fifo, "settings",
                                      "-config", "/a b/agent.json", "-tab", "queue"});
  ASSERT_TRUE(st) << st.error().Message();
  // The started program is not our child: nothing is left to reap.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  std::ifstream in(fifo);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "settings|-config|/a b/agent.json|-tab|queue|");

  auto missing = StartDetached(dir / "no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Errno(), ENOENT);
  EXPECT_EQ(missing.error().Message().rfind("fork/exec " + (dir / "no-such-program"), 0), 0u);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(ExecutablePath, NamesThisTestProgram) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path) << path.error().Message();
  struct stat mine, named;
  ASSERT_EQ(stat("/proc/self/exe", &mine), 0);
  ASSERT_EQ(stat(path->c_str(), &named), 0) << *path;
  EXPECT_EQ(mine.st_ino, named.st_ino);
  EXPECT_EQ(path->front(), '/');
}

}  // namespace
}  // namespace base
