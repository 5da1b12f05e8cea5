/*
 * Checks that only a boolean false in the file turns notifications off, that writing gives an
 * exact private file, and that a blocked folder is an error while reading still gives on.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "tray/choice.h"

namespace tray {
namespace {

class ChoiceTest : public ::testing::Test {
 protected:
  base::ScopedTempDir tmp_{"tray-choice-"};
  void SetUp() override { dir_ = tmp_.Path(); }
  void TearDown() override {
    chmod(dir_.c_str(), 0700);  // so that the folder can go
  }
  void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }
  std::string dir_;
};

TEST_F(ChoiceTest, MissingOrCorruptMeansOn) {
  std::string path = dir_ + "/velpadro/tray.json";
  EXPECT_TRUE(NotificationsOn(path));
  // Each text is either unparseable or has no boolean. A number 0 or the string "false" is not
  // taken as off.
  for (std::string text : {"", "{", "null", "[false]", "{\"notifications\": 0}",
                           "{\"notifications\": \"false\"}", "{\"notifications\": fals"}) {
    Write(path, text);
    EXPECT_TRUE(NotificationsOn(path)) << text;
  }
  // Keys other than "notifications" are ignored, so this file turns notifications off.
  Write(path, "{\"notifications\": false, \"other\": 1}");
  EXPECT_FALSE(NotificationsOn(path));
}

TEST_F(ChoiceTest, WrittenWholePrivateAndReadBack) {
  std::string path = dir_ + "/config/velpadro/tray.json";
  ASSERT_TRUE(SetNotifications(path, false));
  EXPECT_FALSE(NotificationsOn(path));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The exact bytes: compact JSON followed by a newline.
  EXPECT_EQ(*base::ReadFile(path), "{\"notifications\":false}\n");
  ASSERT_TRUE(SetNotifications(path, true));
  EXPECT_TRUE(NotificationsOn(path));
}

TEST_F(ChoiceTest, UnwritableFolderIsAnError) {
  // A plain file where the folder should be fails even for root.
  std::string blocker = dir_ + "/config";
  Write(blocker, "not a folder");
  EXPECT_FALSE(SetNotifications(blocker + "/velpadro/tray.json", false));
  // Reading the same path fails at the blocker and so falls back to on.
  EXPECT_TRUE(NotificationsOn(blocker + "/velpadro/tray.json"));
}

}  // namespace
}  // namespace tray
