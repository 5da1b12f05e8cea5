#include "errreport/crash.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "errreport/crash_fixture_test.h"

namespace errreport {
namespace {

using testing_support::CrashTest;

TEST_F(CrashTest, DamagedNoteIsRemovedAndReported) {
  ASSERT_TRUE(base::WriteFileAtomic(Path(kCrashNoteName), "{\"signal\":\"x\"", 0600));
  std::vector<Event> sent;
  Reporter reporter([&](Event e) { sent.push_back(std::move(e)); });
  auto note = SendPendingCrash(reporter, dir_);
  ASSERT_FALSE(note);
  EXPECT_NE(note.error().Message().find("is damaged"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(Path(kCrashNoteName)));
  EXPECT_TRUE(sent.empty());

  CrashNote n{6, "SIGABRT", base::SysTime(std::chrono::seconds(1'700'000'000))};
  auto back = ParseCrashNote(FormatCrashNote(n));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Signal, 6);
  EXPECT_EQ(back->Name, "SIGABRT");
  EXPECT_EQ(back->At, n.At);
}

}  // namespace
}  // namespace errreport
