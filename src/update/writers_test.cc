// The update folder's writers (through its handle) take every step of base's atomic write: the
// file synced before the rename, the folder synced after it, and each step
// open to base's fault hook.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>

#include "base/files.h"
#include "base/scope.h"
#include "update/files.h"

namespace update {
namespace {

using base::WriteStep;

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

TEST(UpdateWriters, EveryStepCanFailAndTheFolderIsSynced) {
  base::ScopedTempDir dir;
  const std::string source = dir / "program";
  ASSERT_TRUE(base::WriteFileAtomic(source, "new", 0755));
  struct Writer {
    const char* Name;
    std::string Target;
    std::function<base::Status()> Write;
  };
  auto folder = Folder::Open(dir.Path());
  ASSERT_TRUE(folder) << folder.error().Message();
  const std::string healthy = dir / "healthy", copy = dir / "previous-0", agent = dir / "agent";
  const Writer writers[] = {
      {"Write", healthy, [&] { return folder->Write("healthy", "new", 0600); }},
      {"CopyIn", copy, [&] { return folder->CopyIn(source, "previous-0"); }},
      {"CopyOut", agent, [&] { return folder->CopyOut("program", agent); }},
  };
  const WriteStep steps[] = {WriteStep::kCreate, WriteStep::kWrite,  WriteStep::kSync,
                             WriteStep::kClose,  WriteStep::kRename, WriteStep::kSyncFolder};
  for (const Writer& w : writers) {
    ASSERT_TRUE(base::WriteFileAtomic(w.Target, "old", 0600));
    const auto before = Entries(dir.Path());
    // Without a fault, the folder sync is one of the steps taken.
    std::set<WriteStep> seen;
    base::SetWriteFaultHookForTesting([&](WriteStep step, const std::string& path) {
      if (path == w.Target) seen.insert(step);
      return 0;
    });
    base::ScopeExit clear([] { base::SetWriteFaultHookForTesting(nullptr); });
    ASSERT_TRUE(w.Write()) << w.Name;
    EXPECT_EQ(seen, std::set<WriteStep>(std::begin(steps), std::end(steps))) << w.Name;

    for (WriteStep at : steps) {
      SCOPED_TRACE(std::string(w.Name) + " step " + std::to_string(static_cast<int>(at)));
      ASSERT_TRUE(base::WriteFileAtomic(w.Target, "old", 0600));
      base::SetWriteFaultHookForTesting([&](WriteStep step, const std::string& path) {
        return step == at && path == w.Target ? EIO : 0;
      });
      auto st = w.Write();
      base::SetWriteFaultHookForTesting(nullptr);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Errno(), EIO);
      const bool replaced = at == WriteStep::kSyncFolder;
      EXPECT_EQ(st.error().Is(base::kReplacedNotSynced), replaced);
      EXPECT_EQ(*base::ReadFile(w.Target), replaced ? "new" : "old");
      // No temporary ".tmp" or ".new" file stays behind.
      EXPECT_EQ(Entries(dir.Path()), before);
    }
  }
}

}  // namespace
}  // namespace update
