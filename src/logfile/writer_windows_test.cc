// The log writer on Windows: access lists, share modes that let another
// process (the update guard) append to and prune the files this one holds,
// and folders whose names are not ASCII.
#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <mutex>

#include "base/utf16.h"
#include "logfile/writer_fixture_test.h"

namespace logfile {

bool HoldsOpen(const std::string& p) {
  // Nobody else may have it open for this to succeed.
  HANDLE h = ::CreateFileW(base::WideFromUtf8(p).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return false;
  }
  return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

namespace {

using namespace testing_support;

TEST_F(WriterTest, CreatesFolderAndFileWithPrivateLists) {
  std::mutex mu;
  std::map<std::string, std::string> seen;
  base::SetAccessListHookForTesting([&](const std::string& path, const std::string& sddl) {
    std::lock_guard lock(mu);
    seen[base::BaseName(path)] = sddl;
  });
  Time now = Local(2024, 5, 3, 9, 0, 0);
  Writer w(base::JoinPath(tmp_.Path(), "logs"), {}, ClockAt(&now));
  auto n = w.Write("hello\n");
  base::SetAccessListHookForTesting(nullptr);
  ASSERT_TRUE(n) << n.error().Message();
  auto user = base::ProcessUserSid();
  ASSERT_TRUE(user);
  EXPECT_EQ(seen["logs"], base::PermSddl(base::kPrivateDir, true, *user));
  EXPECT_EQ(seen["agent-2024-05-03.log"], base::PermSddl(base::kPrivateFile, false, *user));
}

TEST_F(WriterTest, AnotherProcessAppendsAndPrunesWhileTheFileIsOpen) {
  std::string dir = tmp_.Path();
  Time may3 = Local(2024, 5, 3, 9, 0, 0);
  Writer agent(dir, {}, ClockAt(&may3));
  ASSERT_TRUE(agent.Write("agent\n"));
  std::string file = base::JoinPath(dir, "agent-2024-05-03.log");
  ASSERT_TRUE(HoldsOpen(file));

  // A plain append handle of another program gets in beside ours.
  HANDLE other = ::CreateFileW(base::WideFromUtf8(file).c_str(), FILE_APPEND_DATA,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE) << ::GetLastError();
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(other, "guard\n", 6, &written, nullptr));
  ::CloseHandle(other);
  ASSERT_TRUE(agent.Write("agent again\n"));
  EXPECT_EQ(Slurp(file), "agent\nguard\nagent again\n");

  // A writer two weeks on (the guard's, later) prunes the file the agent
  // still holds; it is gone once the agent lets go.
  Time may20 = Local(2024, 5, 20, 9, 0, 0);
  Writer guard(dir, {}, ClockAt(&may20));
  ASSERT_TRUE(guard.Write("later\n"));
  ASSERT_TRUE(agent.Close());
  EXPECT_TRUE(base::Stat(file).error().IsNotExist());
}

TEST_F(WriterTest, PrunesInAFolderWhoseNameIsNotASCII) {
  std::string dir = base::JoinPath(tmp_.Path(),
                                   "Journ\xc3\xa9"
                                   "e \xe2\x82\xac");
  ASSERT_TRUE(base::MakeDirs(dir, base::kPrivateDir));
  std::string old = base::JoinPath(dir, "agent-2024-01-01.log");
  ASSERT_TRUE(base::WriteFileAtomic(old, "old\n", base::kPrivateFile));
  Time now = Local(2024, 5, 3, 9, 0, 0);
  Writer w(dir, {}, ClockAt(&now));
  ASSERT_TRUE(w.Write("new\n"));
  EXPECT_TRUE(base::Stat(old).error().IsNotExist());
  auto today = base::ReadFile(base::JoinPath(dir, "agent-2024-05-03.log"));
  ASSERT_TRUE(today) << today.error().Message();
  EXPECT_EQ(*today, "new\n");
}

}  // namespace
}  // namespace logfile
