/*
 * Checks that each code survives a write and a read, that the file holds exactly two keys, how
 * damaged or unknown contents read back, and that a write fails when its folder cannot be made.
 */
#include "status/startup_error.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace status {
namespace {

class StartupErrorTest : public testing::Test {
 protected:
  base::ScopedTempDir tmp_{"vp-startup-"};
  void SetUp() override { root_ = tmp_.Path(); }
  // Writes raw text as the file without going through WriteStartupError, so the reader sees
  // contents that function would never produce.
  void Put(const std::string& dir, const std::string& text) {
    std::filesystem::create_directories(dir);
    std::ofstream(base::JoinPath(dir, kStartupErrorFile)) << text;
  }
  std::string root_;
};

TEST_F(StartupErrorTest, ReadsWhatWasWritten) {
  std::string dir = base::JoinPath(root_, "home/velpadro");
  // Each write replaces the last one, so every read must give the code just written.
  for (auto code : {kConfigMissing, kConfigDamaged, kStartFailed}) {
    ASSERT_TRUE(WriteStartupError(dir, code));
    EXPECT_EQ(ReadStartupError(dir), code);
  }
  std::string path = base::JoinPath(dir, kStartupErrorFile);

  auto obj = base::json::ParseObject(*base::ReadFile(path));
  ASSERT_TRUE(obj);
  ASSERT_EQ(obj->size(), 2u);
  // The first key being "code" depends on the object keeping insertion order, which is the order
  // WriteStartupError sets its keys in.
  EXPECT_EQ(obj->begin()->key(), "code");
  EXPECT_TRUE(base::ParseRFC3339(std::string_view(obj->at("at").as_string())));

  ClearStartupError(dir);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(ReadStartupError(dir), "");
  ClearStartupError(dir);  // nothing left to remove: no failure
}

TEST_F(StartupErrorTest, DamagedOrUnknownFiles) {
  struct {
    const char* Name;
    const char* Text;  // null: no file
    std::string Want;
  } cases[] = {
      {"missing", nullptr, ""},
      {"not json", "config_damaged", ""},
      {"wrong type", R"({"code":7})", ""},
      {"other code", R"({"code":"other","at":"2024-01-01T00:00:00Z"})", "start_failed"},
      {"empty code", R"({"code":""})", "start_failed"},
      {"no code", R"({"at":"2024-01-01T00:00:00Z"})", "start_failed"},
      {"known code", R"({"Code":"config_missing"})", "config_missing"},
  };
  // Each case gets its own numbered folder, so no earlier case's file leaks into the next, and
  // "missing" writes nothing at all.
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string dir = base::JoinPath(root_, std::to_string(i++));
    if (c.Text != nullptr) Put(dir, c.Text);
    EXPECT_EQ(ReadStartupError(dir), c.Want);
  }
}

// A plain file used as a parent folder makes the folder creation fail, and that failure must come
// back as an error.
TEST_F(StartupErrorTest, WriteFailsWhereNoFolderCanBe) {
  std::string blocker = base::JoinPath(root_, "file");
  std::ofstream(blocker) << "x";
  EXPECT_FALSE(WriteStartupError(base::JoinPath(blocker, "sub"), kStartFailed));
}

}  // namespace
}  // namespace status
