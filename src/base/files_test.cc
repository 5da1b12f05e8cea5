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

// The streaming form takes the same steps as the whole-buffer one: a
// failure at any of them leaves the old file (or, after the rename, the new
// one, tagged) and no temporary file.
TEST_F(TempDir, StreamedAtomicWriteFailsAtEachStepLikeTheWholeOne) {
  const WriteStep steps[] = {WriteStep::kWrite, WriteStep::kSync, WriteStep::kClose,
                             WriteStep::kRename, WriteStep::kSyncFolder};
  std::string path = dir_ + "/data.bin";
  for (bool fixed_temp : {false, true}) {
    for (WriteStep at : steps) {
      ASSERT_TRUE(WriteFileAtomic(path, "old", 0600));
      SetWriteFaultHookForTesting(
          [&](WriteStep step, const std::string& p) { return step == at && p == path ? EIO : 0; });
      Status st = [&]() -> Status {
        AtomicFile::Options opts;
        if (fixed_temp) opts.TempPath = path + ".part";
        auto f = AtomicFile::Create(path, 0600, opts);
        if (!f) return Fail(f.error());
        for (const char* piece : {"ne", "w"}) {
          if (auto w = f->Write(piece); !w) return w;
        }
        return f->Commit();
      }();
      SetWriteFaultHookForTesting(nullptr);
      bool replaced = at == WriteStep::kSyncFolder;
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Errno(), EIO);
      EXPECT_EQ(st.error().Is(kReplacedNotSynced), replaced);
      EXPECT_EQ(*ReadFile(path), replaced ? "new" : "old");
      EXPECT_EQ(CountEntries(), 1);
    }
  }
}

TEST_F(TempDir, StreamedAtomicWriteRewindsAndCommitsUnderALaterName) {
  auto f = AtomicFile::Create("", 0600, {.TempPath = dir_ + "/incoming.part"});
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_TRUE(f->Write("first document"));
  ASSERT_TRUE(f->Rewind());
  ASSERT_TRUE(f->Write("second"));
  ASSERT_TRUE(f->CommitTo(dir_ + "/job.pdf"));
  EXPECT_EQ(*ReadFile(dir_ + "/job.pdf"), "second");
  EXPECT_EQ(CountEntries(), 1);
}

// A fixed temporary name is created afresh: a link planted there is
// removed, never written through.
TEST_F(TempDir, NoFollowWriteReplacesAPlantedLinkAtTheTemporaryName) {
  std::string victim = dir_ + "/victim";
  ASSERT_TRUE(WriteFileAtomic(victim, "untouched", 0644));
  ASSERT_EQ(symlink(victim.c_str(), (dir_ + "/plan.json.tmp").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), (dir_ + "/plan.json").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomicNoFollow(dir_ + "/plan.json", dir_ + "/plan.json.tmp", "{}", 0600));
  EXPECT_EQ(*ReadFile(victim), "untouched");
  struct stat st;
  ASSERT_EQ(lstat((dir_ + "/plan.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*ReadFile(dir_ + "/plan.json"), "{}");
  EXPECT_EQ(CountEntries(), 2);
}

TEST_F(TempDir, ReadWithOptionsRefusesWhatItMust) {
  std::string file = dir_ + "/settings";
  ASSERT_TRUE(WriteFileAtomic(file, std::string(100, 'x'), 0666));
  ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  ASSERT_EQ(symlink(file.c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  struct Case {
    std::string Path;
    ReadOptions Opts;
    const char* Error;  // empty: read
  };
  const Case cases[] = {
      {file, {.MaxBytes = 100}, ""},
      {file, {.MaxBytes = 99}, "is too large"},
      {dir_ + "/link", {}, ""},
      {dir_ + "/link", {.NoFollow = true}, "open "},
      {dir_ + "/fifo", {.RegularOnly = true}, "is not a regular file"},
      {dir_, {.RegularOnly = true}, "is not a regular file"},
  };
  for (const Case& c : cases) {
    FileInfo info;
    auto r = ReadFile(c.Path, c.Opts, &info);
    if (*c.Error == '\0') {
      ASSERT_TRUE(r) << c.Path << ": " << r.error().Message();
      EXPECT_EQ(r->size(), 100u);
      EXPECT_TRUE(info.WritableByOthers);
      EXPECT_FALSE(info.OwnedByStranger);
    } else {
      ASSERT_FALSE(r) << c.Path;
      EXPECT_NE(r.error().Message().find(c.Error), std::string::npos) << r.error().Message();
    }
  }
}

TEST_F(TempDir, FileAppendsAndCreatesOnlyWhatIsNew) {
  std::string path = dir_ + "/log";
  for (const char* line : {"one\n", "two\n"}) {
    auto f = File::OpenAppend(path, 0600);
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_TRUE(f->Write(line));
    ASSERT_TRUE(f->Close());
  }
  EXPECT_EQ(*ReadFile(path), "one\ntwo\n");
  auto again = File::CreateNew(path, 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Errno(), EEXIST);
  auto fresh = File::CreateNew(dir_ + "/new", 0640);
  ASSERT_TRUE(fresh);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~umask(umask(0)));
}

TEST(ScopedTempDir, PrivateAndRemovedWithItsContents) {
  std::string path;
  {
    ScopedTempDir dir("vp-scoped-");
    path = dir.Path();
    EXPECT_EQ(BaseName(path).rfind("vp-scoped-", 0), 0u);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(MakeDirs(dir / "a/b", 0700));
    ASSERT_TRUE(WriteFileAtomic(dir / "a/b/c", "x", 0600));
  }
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  setenv("TMPDIR", "/nonexistent-folder", 1);
  auto made = ScopedTempDir::Make("x-");
  unsetenv("TMPDIR");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().IsNotExist());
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
