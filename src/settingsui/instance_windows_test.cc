/*
 * Tests RunWindowsInstance against real named objects under a name unique to the test process. The
 * cases are a later launch handing its arguments to a running first, a first that is ending and
 * declines so the later takes its place, a holder that never reads the mailbox, and an abandoned
 * mutex. Each first process runs on a thread, with promises ordering its steps against the later
 * launch.
 */
#include "settingsui/instance_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <future>
#include <thread>

#include "base/utf16.h"

namespace settingsui {
namespace {

// A name of this test's own, so that no settings process of the machine and
// no other test meets these objects.
std::string TestName(std::string_view what) {
  return "velpadro-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::string(what);
}

TEST(WindowsInstanceTest, ALaterLaunchHandsItsArgumentsToTheFirstThenEnds) {
  const std::string name = TestName("handover");
  std::promise<void> running, finish;
  std::promise<std::vector<std::string>> got;
  auto finished = finish.get_future();
  WindowsInstanceHooks first{
      .Primary = [&]() -> base::Status {
        running.set_value();
        finished.wait();
        return base::Ok();
      },
      .Later =
          [&](const std::vector<std::string>& args) {
            got.set_value(args);
            return true;
          },
  };
  base::Status first_st = base::Ok();
  // Primary blocks on finished, so the first keeps holding the session mutex; waiting on running
  // makes sure the later launch finds it held.
  std::thread t([&] { first_st = RunWindowsInstance({"settings"}, first, {.Name = name}); });
  running.get_future().wait();

  bool later_ran = false;
  WindowsInstanceHooks later{.Primary = [&]() -> base::Status {
    later_ran = true;
    return base::Ok();
  }};
  auto st = RunWindowsInstance({"settings", "-tab", "queue"}, later, {.Name = name});
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(later_ran);
  // Later has already run: the hand-over only returned kTaken after the listener signalled Taken,
  // which follows Later's return.
  EXPECT_EQ(got.get_future().get(), (std::vector<std::string>{"settings", "-tab", "queue"}));
  finish.set_value();
  t.join();
  EXPECT_TRUE(first_st);

  // The first one gone, the next launch is the first itself.
  bool next_ran = false;
  WindowsInstanceHooks next{.Primary = [&]() -> base::Status {
    next_ran = true;
    return base::Ok();
  }};
  // The first released its mutex on return, so this launch takes the place at once and runs its
  // own Primary.
  EXPECT_TRUE(RunWindowsInstance({"settings"}, next, {.Name = name}));
  EXPECT_TRUE(next_ran);
}

TEST(WindowsInstanceTest, ALaunchThatAnEndingFirstDoesNotTakeTakesItsPlace) {
  const std::string name = TestName("ending");
  std::promise<void> running;
  std::promise<void> finish;
  auto finished = finish.get_future();
  WindowsInstanceHooks first{
      .Primary = [&]() -> base::Status {
        running.set_value();
        finished.wait();
        return base::Ok();
      },
      // Ending: the launch is left, and the first one goes.
      .Later =
          [&](const std::vector<std::string>&) {
            // Returning false makes the listener stop without signalling Taken, and finish lets
            // Primary return and release the mutex; the later launch sees that as the place freed
            // and runs its own Primary once.
            finish.set_value();
            return false;
          },
  };
  std::thread t([&] { EXPECT_TRUE(RunWindowsInstance({"settings"}, first, {.Name = name})); });
  running.get_future().wait();
  int later_ran = 0;
  WindowsInstanceHooks later{
      .Primary = [&]() -> base::Status {
        ++later_ran;
        return base::Ok();
      },
      .Later = [&](const std::vector<std::string>&) { return true; },
  };
  EXPECT_TRUE(RunWindowsInstance({"settings", "-tab", "queue"}, later, {.Name = name}));
  EXPECT_EQ(later_ran, 1);
  t.join();
}

TEST(WindowsInstanceTest, AHolderThatNeverTakesTheLaunchIsAnError) {
  const std::string name = TestName("silent");
  // The session's place held by something that does not listen.
  HANDLE m = CreateMutexW(nullptr, TRUE, base::WideFromUtf8("Local\\" + name).c_str());
  ASSERT_NE(m, nullptr);
  bool ran = false;
  // A Windows mutex is reentrant, so the thread that made it owned would acquire it at once; the
  // launch must come from another thread to time out.
  std::thread other([&] {
    WindowsInstanceHooks h{.Primary = [&]() -> base::Status {
      ran = true;
      return base::Ok();
    }};
    auto st = RunWindowsInstance({"settings"}, h,
                                 {.Name = name, .HandOver = std::chrono::milliseconds(200)});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "the open settings page did not take the launch");
  });
  other.join();
  EXPECT_FALSE(ran);
  ReleaseMutex(m);
  CloseHandle(m);
}

TEST(WindowsInstanceTest, AFirstProcessThatDiedLeavesThePlaceFree) {
  const std::string name = TestName("abandoned");
  // A thread that takes the place and ends without letting go: the mutex
  // is abandoned, as when a process crashes.
  std::thread([&] {
    // The handle stays open, so the named mutex outlives the thread and is found abandoned, which
    // the wait treats as acquired.
    HANDLE m = CreateMutexW(nullptr, TRUE, base::WideFromUtf8("Local\\" + name).c_str());
    ASSERT_NE(m, nullptr);
  }).join();
  bool ran = false;
  WindowsInstanceHooks h{.Primary = [&]() -> base::Status {
    ran = true;
    return base::Ok();
  }};
  EXPECT_TRUE(RunWindowsInstance({"settings"}, h, {.Name = name}));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace settingsui
