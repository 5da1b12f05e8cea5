/*
 * Tests of the portable file functions, each run in a fresh temporary folder. Most cases drive
 * atomic writes through SetWriteFaultHookForTesting, which returns an errno for a chosen WriteStep
 * (0 lets the step run), and then check that the target holds the old bytes or the new ones whole,
 * that an error after the rename carries kReplacedNotSynced, and that no temporary file is left.
 * The hook is cleared with nullptr right after the call under test, before any ASSERT can return
 * early and leave it set for later cases. The rest covers streamed AtomicFile writes, appending
 * and create-only opens, and the errors of Stat, Rename, ListDir and RemoveFile.
 */
#include "base/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace base {
namespace {

// tmp_ is built before SetUp runs, so dir_ always names a folder that already exists and that only
// this test uses.
class TempDir : public ::testing::Test {
 protected:
  base::ScopedTempDir tmp_{"vp-files-"};
  void SetUp() override { dir_ = tmp_.Path(); }
  int CountEntries() {
    auto names = ListDir(dir_);
    // Gives -1 when the listing fails, so a check against 1 fails instead of passing by chance.
    return names ? static_cast<int>(names->size()) : -1;
  }
  std::string dir_;
};

TEST_F(TempDir, AtomicWriteFailureKeepsTheOldFile) {
  std::string path = dir_ + "/target";
  // A folder at the target's name makes the final rename fail; a count of 1 then shows that only
  // the folder remains and the temporary file is gone.
  ASSERT_TRUE(MakeDirs(path, 0700));  // a folder in the way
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
  // Replaced is true only for kSyncFolder, the one step that comes after the rename.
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
    // The tag is what tells a caller whether the new bytes are already in place.
    EXPECT_EQ(st.error().Is(kReplacedNotSynced), c.Replaced) << c.Words;
    EXPECT_EQ(*ReadFile(path), c.Replaced ? "new" : "old") << c.Words;
    EXPECT_EQ(CountEntries(), 1) << c.Words;
  }
}

// A file rewritten again and again: each write leaves the old bytes or the
// new ones whole, whatever step fails, and the writes after a failure
// (through the same writer, or a new one as after a restart) take effect.
TEST_F(TempDir, RewrittenFileKeepsOldOrNewBytesAtEveryFailure) {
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
  const std::string path = dir_ + "/state.json";
  for (const Case& c : cases) {
    std::optional<RewrittenFile> file;
    file.emplace(path, 0600);
    // Two writes first, so that the failing one has a spare to reuse.
    ASSERT_TRUE(file->Write("older, and longer than what follows"));
    ASSERT_TRUE(file->Write("old"));
    // Filtering on path means only steps reported for this file fail, so the two setup writes
    // above are not affected.
    SetWriteFaultHookForTesting([&](WriteStep step, const std::string& p) {
      return step == c.Step && p == path ? EIO : 0;
    });
    auto st = file->Write("new");
    SetWriteFaultHookForTesting(nullptr);
    ASSERT_FALSE(st.has_value()) << c.Words;
    EXPECT_NE(st.error().Message().find(c.Words), std::string::npos) << st.error().Message();
    EXPECT_EQ(st.error().Errno(), EIO) << c.Words;
    EXPECT_EQ(st.error().Is(kReplacedNotSynced), c.Replaced) << c.Words;
    EXPECT_EQ(*ReadFile(path), c.Replaced ? "new" : "old") << c.Words;

    // The same writer must go on working after any failure, including one that came after its
    // rename.
    ASSERT_TRUE(file->Write("next")) << c.Words;
    EXPECT_EQ(*ReadFile(path), "next") << c.Words;
    ASSERT_TRUE(file->Write("and next")) << c.Words;
    EXPECT_EQ(*ReadFile(path), "and next") << c.Words;
    // emplace destroys the old writer before building the new one on the same path.
    file.emplace(path, 0600);  // a restart
    ASSERT_TRUE(file->Write("after a restart")) << c.Words;
    ASSERT_TRUE(file->Write("x")) << c.Words;
    EXPECT_EQ(*ReadFile(path), "x") << c.Words;
    // Nothing but the file and, at most, its spare.
    auto names = ListDir(dir_);
    ASSERT_TRUE(names);
    for (const auto& name : *names) {
      EXPECT_TRUE(name == "state.json" || name == ".state.json-spare") << name;
    }
  }
}

TEST_F(TempDir, ReadMissingFileSaysNotExist) {
  auto r = ReadFile(dir_ + "/none");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().IsNotExist());
}

// The streaming form takes the same steps as the whole-buffer one: a
// failure at any of them leaves the old file (or, after the rename, the new
// one, tagged) and no temporary file.
TEST_F(TempDir, StreamedAtomicWriteFailsAtEachStepLikeTheWholeOne) {
  const WriteStep steps[] = {WriteStep::kWrite, WriteStep::kSync, WriteStep::kClose,
                             WriteStep::kRename, WriteStep::kSyncFolder};
  std::string path = dir_ + "/data.bin";
  // Both ways of naming the temporary file: a fresh random name, and the fixed name data.bin.part.
  for (bool fixed_temp : {false, true}) {
    for (WriteStep at : steps) {
      ASSERT_TRUE(WriteFileAtomic(path, "old", 0600));
      SetWriteFaultHookForTesting(
          [&](WriteStep step, const std::string& p) { return step == at && p == path ? EIO : 0; });
      // Returns the first failing Status. The pieces "ne" and "w" join to "new", so a committed
      // file reads "new".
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
      // Only kSyncFolder fails after the rename, so only then does the target read "new".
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
  // With an empty target, the folder of TempPath holds the temporary file, and the final name is
  // given later to CommitTo.
  auto f = AtomicFile::Create("", 0600, {.TempPath = dir_ + "/incoming.part"});
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_TRUE(f->Write("first document"));
  // Rewind truncates the file to zero, so "second" replaces the first write; without it the tail
  // of the longer "first document" would remain after the new bytes.
  ASSERT_TRUE(f->Rewind());
  ASSERT_TRUE(f->Write("second"));
  ASSERT_TRUE(f->CommitTo(dir_ + "/job.pdf"));
  EXPECT_EQ(*ReadFile(dir_ + "/job.pdf"), "second");
  // A count of 1 shows the temporary name did not outlive the commit.
  EXPECT_EQ(CountEntries(), 1);
}

TEST_F(TempDir, FileAppendsAndCreatesOnlyWhatIsNew) {
  std::string path = dir_ + "/log";
  // Each line opens the file again, so the second open must append to "one\n" rather than replace
  // it.
  for (const char* line : {"one\n", "two\n"}) {
    auto f = File::OpenAppend(path, 0600);
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_TRUE(f->Write(line));
    ASSERT_TRUE(f->Close());
  }
  EXPECT_EQ(*ReadFile(path), "one\ntwo\n");
  // CreateNew refuses a name that already exists, reporting EEXIST.
  auto again = File::CreateNew(path, 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Errno(), EEXIST);
  auto fresh = File::CreateNew(dir_ + "/new", 0640);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->Write("x"));
  ASSERT_TRUE(fresh->Close());
  EXPECT_EQ(*ReadFile(dir_ + "/new"), "x");
}

TEST(FileOps, RemoveRenameListAndStat) {
  // Built with its default prefix; dir / "a" joins a name onto its path.
  ScopedTempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "a", "12345", 0600));
  ASSERT_TRUE(MakeDirs(dir / "sub", 0700));
  auto a = Stat(dir / "a");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Regular);
  EXPECT_EQ(a->Size, 5u);
  ASSERT_TRUE(WriteFileAtomic(dir / "run", "#!/bin/sh\n", 0700));
  EXPECT_TRUE(Stat(dir / "sub")->Dir);
  EXPECT_TRUE(Stat(dir / "none").error().IsNotExist());

  ASSERT_TRUE(Rename(dir / "a", dir / "b"));
  auto gone = Rename(dir / "a", dir / "c");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().IsNotExist());
  // rfind at position 0 checks a prefix: the message starts "rename <from> <to>: " and the
  // system's text follows.
  EXPECT_EQ(gone.error().Message().rfind("rename " + (dir / "a") + " " + (dir / "c") + ": ", 0),
            0u);

  auto names = ListDir(dir.Path());
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"b", "run", "sub"}));
  EXPECT_TRUE(ListDir(dir / "none").error().IsNotExist());

  ASSERT_TRUE(RemoveFile(dir / "run"));
  ASSERT_TRUE(RemoveFile(dir / "b"));
  EXPECT_TRUE(RemoveFile(dir / "b").error().IsNotExist());
  // The second call finds nothing to remove and reports nothing; the first removes the empty
  // folder, which is why the listing below comes back empty.
  RemoveQuietly(dir / "sub");
  RemoveQuietly(dir / "sub");
  EXPECT_TRUE(ListDir(dir.Path())->empty());
}

}  // namespace
}  // namespace base
