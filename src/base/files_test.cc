#include "base/files.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace base {
namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vp-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)std::system(("rm -rf " + dir_).c_str()); }
  int CountEntries() {
    int n = 0;
    DIR* d = opendir(dir_.c_str());
    while (auto* e = readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") n++;
    }
    closedir(d);
    return n;
  }
  std::string dir_;
};

TEST_F(TempDir, AtomicWriteReplacesAndLeavesNothingBehind) {
  std::string path = dir_ + "/state.json";
  ASSERT_TRUE(WriteFileAtomic(path, "one", 0600));
  ASSERT_TRUE(WriteFileAtomic(path, "two", 0640));
  EXPECT_EQ(*ReadFile(path), "two");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(CountEntries(), 1);
}

TEST_F(TempDir, AtomicWriteFailureKeepsTheOldFile) {
  std::string path = dir_ + "/target";
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);  // a folder in the way
  auto st = WriteFileAtomic(path, "x", 0600);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("cannot replace"), std::string::npos);
  EXPECT_EQ(CountEntries(), 1);
}

// A failure at each step: before the rename the old bytes stay and the
// error is untagged; after it the new bytes are in place and the error says
// so. No temporary file stays behind either way.
TEST_F(TempDir, AtomicWriteTellsFailuresBeforeTheRenameFromAfterIt) {
  struct Case {
    WriteStep Step;
    const char* Words;
    bool Replaced;
  };
  const Case cases[] = {
      {WriteStep::kCreate, "cannot create a temporary file", false},
      {WriteStep::kWrite, "cannot write", false},
      {WriteStep::kSync, "cannot sync", false},
      {WriteStep::kClose, "cannot close", false},
      {WriteStep::kRename, "cannot replace", false},
      {WriteStep::kSyncFolder, "cannot sync folder", true},
  };
  std::string path = dir_ + "/state.json";
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFileAtomic(path, "old", 0600));
    SetWriteFaultHookForTesting(
        [&](WriteStep step, const std::string&) { return step == c.Step ? ENOSPC : 0; });
    auto st = WriteFileAtomic(path, "new", 0600);
    SetWriteFaultHookForTesting(nullptr);
    ASSERT_FALSE(st.has_value()) << c.Words;
    EXPECT_NE(st.error().Message().find(c.Words), std::string::npos) << st.error().Message();
    EXPECT_EQ(st.error().Errno(), ENOSPC);
    EXPECT_EQ(st.error().Is(kReplacedNotSynced), c.Replaced) << c.Words;
    EXPECT_EQ(*ReadFile(path), c.Replaced ? "new" : "old") << c.Words;
    EXPECT_EQ(CountEntries(), 1) << c.Words;
  }
}

TEST_F(TempDir, ReadMissingFileSaysNotExist) {
  auto r = ReadFile(dir_ + "/none");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().IsNotExist());
}

TEST_F(TempDir, MakeDirsSetsModes) {
  std::string path = dir_ + "/a/b/c";
  ASSERT_TRUE(MakeDirs(path, 0711));
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0711u);
  ASSERT_TRUE(MakeDirs(path, 0700));  // exists: fine, mode kept
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/file", "", 0600));
  EXPECT_FALSE(MakeDirs(dir_ + "/file", 0700).has_value());
}

TEST(Paths, SplitAndJoin) {
  EXPECT_EQ(DirName("/var/lib/velpadro/agent.json"), "/var/lib/velpadro");
  EXPECT_EQ(DirName("agent.json"), ".");
  EXPECT_EQ(DirName("/agent.json"), "/");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(*AbsPath("/a/./b/../c"), "/a/c");
  ASSERT_TRUE(AbsPath("x").has_value());
  EXPECT_EQ(AbsPath("x")->front(), '/');
}

}  // namespace
}  // namespace base
