/*
 * These tests cover CheckOnlyOwnersCanChange. Each case gets a fresh home folder with "a" at mode
 * 0755, "a/updates" at 0700 and an executable file inside. The case then changes one mode, adds a
 * link, or gives a folder to another user. It checks either success or the exact error, which must
 * name the first place that fails. The folders above the temporary home folder must pass the check
 * themselves, or every case fails.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "update/system.h"
#include "update/testkit_test.h"

namespace update {
namespace {

using testkit::TempDir;

// The place the guard's program would run from, on paths set up as each case
// says; only the last folder on the way is the update folder.
TEST(OnlyOwnersCanChangeTest, RefusesAnyPlaceOthersCanChange) {
  struct Case {
    const char* What;
    std::function<void(const TempDir&)> Setup;
    const char* Checked;  // the path checked, in the home folder
    const char* Failing;  // the place the error names, or null
    const char* Why;
    // These cases run only as root, since only root can give a folder to another user.
    bool RootOnly = false;
  };
  auto mode = [](const TempDir& h, const char* name, mode_t m) {
    // Here ASSERT returns only from the lambda. It still marks the test as failed.
    ASSERT_EQ(::chmod((h / name).c_str(), m), 0) << name;
  };
  const Case cases[] = {
      {"private folders", [](const TempDir&) {}, "a/updates", nullptr, ""},
      {"a folder on the way others can write", [&](const TempDir& h) { mode(h, "a", 0777); },
       "a/updates", "a", "other users can write to "},
      {"a shared folder with the sticky bit", [&](const TempDir& h) { mode(h, "a", 01777); },
       "a/updates", nullptr, ""},
      {"the update folder writable by its group",
       [&](const TempDir& h) { mode(h, "a/updates", 0770); }, "a/updates", "a/updates",
       "other users can write to "},
      {"the program itself writable by others",
       [&](const TempDir& h) { mode(h, "a/updates/velpadro-updater", 0757); },
       "a/updates/velpadro-updater", "a/updates/velpadro-updater", "other users can write to "},
      {"a link to a private folder",
       [](const TempDir& h) { std::filesystem::create_directory_symlink(h / "a", h / "l"); },
       "l/updates", nullptr, ""},
      {"a link into a folder others can write",
       [&](const TempDir& h) {
         std::filesystem::create_directories(h / "open/updates");
         mode(h, "open", 0777);
         // The link lies in a private folder but leads to an open one. The error names "open", not
         // the link, because the recursion checks the link target's own chain.
         std::filesystem::create_directory_symlink(h / "open", h / "a/l");
       },
       "a/l/updates", "open", "other users can write to "},
      {"a folder of another user",
       [](const TempDir& h) { ASSERT_EQ(::chown((h / "a").c_str(), 65534, 65534), 0); },
       "a/updates", "a", "", true},
  };
  for (const Case& c : cases) {
    // Cases that need root are skipped without a message for any other user.
    if (c.RootOnly && ::geteuid() != 0) continue;  // only root gives a folder away
    // A new folder for each case keeps one case's modes and links out of the next.
    TempDir home("owners");
    std::filesystem::create_directories(home / "a/updates");
    ::chmod((home / "a").c_str(), 0755);
    ::chmod((home / "a/updates").c_str(), 0700);
    testkit::WriteText(home / "a/updates/velpadro-updater", "program", 0755);
    c.Setup(home);
    // The path is checked as a string built under the home folder, links and all.
    auto st = CheckOnlyOwnersCanChange(home / c.Checked);
    if (c.Failing == nullptr) {
      EXPECT_TRUE(st.has_value()) << c.What << ": " << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.What;
    // Owner failures read "<place> belongs to another user". Mode failures read "other users can
    // write to <place>".
    const std::string why =
        c.RootOnly ? (home / c.Failing) + " belongs to another user" : c.Why + (home / c.Failing);
    EXPECT_EQ(st.error().Message(), why) << c.What;
  }
}

}  // namespace
}  // namespace update
