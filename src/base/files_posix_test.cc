// The file system checks that only POSIX can show: modes, symbolic links,
// FIFOs, "/"-rooted paths and $TMPDIR.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <set>

#include "base/fd.h"
#include "base/files.h"

namespace base {
namespace {

class PosixTempDir : public ::testing::Test {
 protected:
  base::ScopedTempDir tmp_{"vp-files-"};
  void SetUp() override { dir_ = tmp_.Path(); }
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

TEST_F(PosixTempDir, AtomicWriteReplacesAndLeavesNothingBehind) {
  std::string path = dir_ + "/state.json";
  ASSERT_TRUE(WriteFileAtomic(path, "one", 0600));
  ASSERT_TRUE(WriteFileAtomic(path, "two", 0640));
  EXPECT_EQ(*ReadFile(path), "two");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(CountEntries(), 1);
}

TEST_F(PosixTempDir, MakeDirsSetsModes) {
  std::string path = dir_ + "/a/b/c";
  ASSERT_TRUE(MakeDirs(path, 0711));
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0711u);
  ASSERT_TRUE(MakeDirs(path, 0700));  // exists: fine, mode kept
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/file", "", 0600));
  EXPECT_FALSE(MakeDirs(dir_ + "/file", 0700).has_value());
}

// A fixed temporary name is created afresh: a link planted there is
// removed, never written through.
TEST_F(PosixTempDir, NoFollowWriteReplacesAPlantedLinkAtTheTemporaryName) {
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

// Rewrites swap two files, the file and its spare, and make none: the
// spare holds the bytes before the last write, with the file's mode. A link
// planted at the spare's name is removed, never written through.
TEST_F(PosixTempDir, RewrittenFileSwapsTwoFilesAndFollowsNoLink) {
  const std::string path = dir_ + "/state.json", spare = dir_ + "/.state.json-spare";
  const std::string victim = dir_ + "/victim";
  ASSERT_TRUE(WriteFileAtomic(victim, "untouched", 0644));
  ASSERT_EQ(symlink(victim.c_str(), spare.c_str()), 0);
  RewrittenFile file(path, 0600);
  EXPECT_EQ(file.SparePath(), spare);
  std::set<ino_t> inodes;
  for (int i = 1; i <= 6; ++i) {
    // A reader of the file before the write keeps reading the old bytes:
    // the file is never written in place.
    base::Fd before(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.Write("write " + std::to_string(i))) << i;
    EXPECT_EQ(*ReadFile(path), "write " + std::to_string(i));
    if (before.ok()) {
      char buf[64];
      ssize_t n = pread(before.get(), buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "write " + std::to_string(i - 1));
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (i == 1) continue;  // the first write had nothing to swap with
    inodes.insert(st.st_ino);
    ASSERT_EQ(lstat(spare.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    inodes.insert(st.st_ino);
    EXPECT_EQ(*ReadFile(spare), "write " + std::to_string(i - 1));
  }
  EXPECT_EQ(inodes.size(), 2u);
  EXPECT_EQ(*ReadFile(victim), "untouched");
  EXPECT_EQ(CountEntries(), 3);
}

// A file no longer needed is taken over as the temporary file: the same
// file, emptied of what it held. Anything else at its name (a link, a FIFO,
// a file with a second name) is never written through, and a new file is
// made instead.
TEST_F(PosixTempDir, AtomicFileTakesOverOnlyAPlainFileOfItsOwn) {
  const std::string spare = dir_ + "/.spare", temp = dir_ + "/incoming", target = dir_ + "/job";
  const std::string victim = dir_ + "/victim";
  struct Case {
    const char* What;
    std::function<void()> Plant;
    bool TakenOver;
  };
  const Case cases[] = {
      {"a plain file", [&] { ASSERT_TRUE(WriteFileAtomic(spare, "an older, longer doc", 0644)); },
       true},
      {"none", [] {}, false},
      {"a link", [&] { ASSERT_EQ(symlink(victim.c_str(), spare.c_str()), 0); }, false},
      {"a file with a second name", [&] { ASSERT_EQ(link(victim.c_str(), spare.c_str()), 0); },
       false},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(spare.c_str(), 0600), 0); }, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFileAtomic(victim, "untouched", 0644));
    c.Plant();
    struct stat planted {};
    const bool had = lstat(spare.c_str(), &planted) == 0;
    auto f = AtomicFile::Create("", 0600, {.TempPath = temp, .Reuse = spare});
    ASSERT_TRUE(f) << c.What << ": " << f.error().Message();
    ASSERT_TRUE(f->Write("doc")) << c.What;
    ASSERT_TRUE(f->CommitTo(target)) << c.What;
    EXPECT_EQ(*ReadFile(target), "doc") << c.What;
    EXPECT_EQ(*ReadFile(victim), "untouched") << c.What;
    struct stat st {};
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.What;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.What;
    EXPECT_EQ(st.st_nlink, 1u) << c.What;
    if (c.TakenOver) {
      ASSERT_TRUE(had);
      EXPECT_EQ(st.st_ino, planted.st_ino) << c.What;
    }
    // Neither the spare's name nor the temporary one is left.
    EXPECT_EQ(lstat(spare.c_str(), &st), -1) << c.What;
    EXPECT_EQ(lstat(temp.c_str(), &st), -1) << c.What;
  }
}

// EmptyFile cuts a plain file to nothing and writes through nothing else:
// a link's target stays whole, a FIFO is refused without waiting.
TEST_F(PosixTempDir, EmptyFileCutsOnlyAPlainFile) {
  const std::string name = dir_ + "/doc", victim = dir_ + "/victim";
  struct Case {
    const char* What;
    std::function<void()> Plant;
    bool Emptied;
  };
  const Case cases[] = {
      {"a plain file", [&] { ASSERT_TRUE(WriteFileAtomic(name, "a customer's address", 0600)); },
       true},
      {"a link", [&] { ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0); }, false},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(name.c_str(), 0600), 0); }, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFileAtomic(victim, "untouched", 0600));
    c.Plant();
    EXPECT_EQ(EmptyFile(name).has_value(), c.Emptied) << c.What;
    if (c.Emptied) {
      EXPECT_EQ(*ReadFile(name), "") << c.What;
    }
    EXPECT_EQ(*ReadFile(victim), "untouched") << c.What;
    ASSERT_TRUE(RemoveFile(name)) << c.What;
  }
  EXPECT_TRUE(EmptyFile(name).error().IsNotExist());
}

TEST_F(PosixTempDir, ReadWithOptionsRefusesWhatItMust) {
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

// The modes asked for are the modes given (File::CreateNew under the umask,
// as open(2) does), and a mode with x makes a file this process may run.
TEST_F(PosixTempDir, ModesOfNewFilesAndTheExecutableBit) {
  auto fresh = File::CreateNew(dir_ + "/new", 0640);
  ASSERT_TRUE(fresh);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~umask(umask(0)));
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/a", "12345", 0600));
  EXPECT_FALSE(Stat(dir_ + "/a")->Executable);
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/run", "#!/bin/sh\n", 0700));
  EXPECT_TRUE(Stat(dir_ + "/run")->Executable);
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
