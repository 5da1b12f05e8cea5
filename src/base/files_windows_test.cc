// Access lists on Windows. Wine accepts the lists but neither enforces nor
// keeps them (read back, a file shows Wine's own default, "D:(A;;FA;;;SY)
// (A;;FA;;;<user>)", whether the list was given at creation or set later),
// so the tests check the SDDL text each step builds, through the hook.
#include <windows.h>
// After windows.h, which they need.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/files.h"
#include "base/utf16.h"

namespace base {
namespace {

TEST(PermSddl, EachModeStandsForItsList) {
  const std::string user = "S-1-5-21-1-2-3-1001";
  struct Case {
    unsigned Bits;
    bool Folder;
    std::string User;
    std::string Want;
  } cases[] = {
      {0600, false, "S-1-5-18", "D:P(A;;FA;;;SY)(A;;FA;;;BA)"},
      {0600, false, user, "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + user + ")"},
      {0711, true, "S-1-5-18", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
      {0700, true, user, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + user + ")"},
      {0644, false, user, "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)(A;;FR;;;BU)"},
      {0755, true, user, ""},
      {0755, false, "S-1-5-18", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PermSddl(Perm{c.Bits}, c.Folder, c.User), c.Want)
        << std::oct << c.Bits << " folder=" << c.Folder << " " << c.User;
  }
}

// Records what the hook is given, by the last part of the path.
class AccessLists : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sid = ProcessUserSid();
    ASSERT_TRUE(sid) << sid.error().Message();
    user_ = *sid;
    ASSERT_EQ(user_.rfind("S-1-5-", 0), 0u) << user_;
    SetAccessListHookForTesting([this](const std::string& path, const std::string& sddl) {
      std::lock_guard lock(mu_);
      seen_[BaseName(path)] = sddl;
    });
  }
  void TearDown() override { SetAccessListHookForTesting(nullptr); }
  void Forget() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  std::string Seen(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = seen_.find(name);
    return it == seen_.end() ? "<none>" : it->second;
  }
  std::string user_;
  std::mutex mu_;
  std::map<std::string, std::string> seen_;
};

TEST_F(AccessLists, CreationAndSetPermUseTheModesList) {
  ScopedTempDir tmp;
  const std::string dir_list = PermSddl(kPrivateDir, true, user_);
  const std::string file_list = PermSddl(kPrivateFile, false, user_);
  ASSERT_FALSE(dir_list.empty());

  // Each folder MakeDirs creates gets the folder form of the list.
  ASSERT_TRUE(MakeDirs(tmp / "a/b", kPrivateDir));
  EXPECT_EQ(Seen("a"), dir_list);
  EXPECT_EQ(Seen("b"), dir_list);

  // An atomic write gives its temporary file the list before any byte.
  ASSERT_TRUE(WriteFileAtomic(tmp / "a/b/agent.json", "{}", kPrivateFile));
  EXPECT_EQ(Seen("agent.json"), file_list);

  ASSERT_TRUE(WriteFileAtomic(tmp / "startup-error.json", "{}", kPublicFile));
  EXPECT_EQ(Seen("startup-error.json"), PermSddl(kPublicFile, false, user_));

  auto log = File::OpenAppend(tmp / "agent.log", kPrivateFile);
  ASSERT_TRUE(log) << log.error().Message();
  EXPECT_EQ(Seen("agent.log"), file_list);

  // SetPerm on what exists: the form follows the kind of entry.
  Forget();
  ASSERT_TRUE(SetPerm(tmp / "a", kTraverseDir));
  EXPECT_EQ(Seen("a"), PermSddl(kTraverseDir, true, user_));
  ASSERT_TRUE(SetPerm(tmp / "a/b/agent.json", kPrivateFile));
  EXPECT_EQ(Seen("agent.json"), file_list);
  EXPECT_FALSE(SetPerm(tmp / "missing", kPrivateDir));
}

TEST(FileInfoFromAccessList, WritersAndOwnersOtherThanTheTrustedOnes) {
  const std::string user = "S-1-5-21-1-2-3-1001";
  struct Case {
    std::string Sddl;
    bool Writable;
    bool Stranger;
  } cases[] = {
      {"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)", false, false},
      {"O:" + user + "D:(A;;FA;;;" + user + ")(A;;FR;;;BU)(A;;FA;;;OW)", false, false},
      {"O:BAD:(A;;FA;;;SY)(A;;FW;;;BU)", true, false},
      {"O:SYD:(A;;GA;;;WD)", true, false},
      {"O:SYD:(A;;SD;;;AU)", true, false},
      {"O:S-1-5-21-9-9-9-1002D:(A;;FA;;;SY)", false, true},
      // Inherited by what the folder holds, not the file itself; a denial.
      {"O:SYD:(A;OICIIO;FA;;;BU)(D;;FA;;;BU)", false, false},
      // No list at all: everybody may write. (Wine reads "D:NO_ACCESS_CONTROL"
      // as an empty list, which lets nobody in.)
      {"O:SY", true, false},
  };
  for (const auto& c : cases) {
    auto info = FileInfoFromSddlForTesting(c.Sddl, user);
    ASSERT_TRUE(info) << c.Sddl << ": " << info.error().Message();
    EXPECT_EQ(info->WritableByOthers, c.Writable) << c.Sddl;
    EXPECT_EQ(info->OwnedByStranger, c.Stranger) << c.Sddl;
  }
}

TEST(FileInfoFromAccessList, OwnFileReadsAsPrivate) {
  ScopedTempDir tmp;
  ASSERT_TRUE(WriteFileAtomic(tmp / "agent.json", "{}", kPrivateFile));
  FileInfo info{.WritableByOthers = true, .OwnedByStranger = true};
  auto text = ReadFile(tmp / "agent.json", {}, &info);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_FALSE(info.WritableByOthers);
  EXPECT_FALSE(info.OwnedByStranger);
}

}  // namespace
TEST(AbsPathWindows, DrivePathsStayWholeAndRelativeOnesJoinTheCurrentFolder) {
  wchar_t cwd[MAX_PATH];
  const std::string here =
      Utf8FromWide(std::wstring_view(cwd, ::GetCurrentDirectoryW(MAX_PATH, cwd)));
  struct Case {
    std::string In, Want;
  };
  const Case cases[] = {
      {"Z:\\a\\.\\b\\..\\c\\agent.json", "Z:\\a\\c\\agent.json"},
      {"Z:/a/b/agent.json", "Z:\\a\\b\\agent.json"},
      {"rel\\agent.json", here + "\\rel\\agent.json"},
  };
  for (const Case& c : cases) {
    auto got = AbsPath(c.In);
    ASSERT_TRUE(got) << c.In;
    EXPECT_EQ(*got, c.Want) << c.In;
  }
}

}  // namespace base
