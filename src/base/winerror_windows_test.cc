/*
 * Checks the form of the system's error texts for four common codes, and that WindowsError puts
 * the prefix before that text and carries the matching errno.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>

#include "base/text.h"
#include "base/winerror.h"

namespace base {
namespace {

// The words differ between Windows and Wine ("all pipe instances are busy",
// "pipe busy"); their form does not.
TEST(WinErrorTest, TextIsTheSystemsInLowerCaseWithoutTheStop) {
  struct Case {
    unsigned long Code;
    int Errno;
  };
  for (const Case& c : {
           Case{ERROR_FILE_NOT_FOUND, ENOENT},
           Case{ERROR_PIPE_BUSY, EBUSY},
           Case{ERROR_BROKEN_PIPE, EPIPE},
           Case{ERROR_ACCESS_DENIED, EACCES},
       }) {
    // Adds the code to any failure reported in this iteration.
    SCOPED_TRACE(c.Code);
    const std::string text = WindowsErrorText(c.Code);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("system error"), std::string::npos) << text;
    EXPECT_EQ(text, AsciiLower(text));
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text.back(), '.') << text;
    Error e = WindowsError("open pipe x", c.Code);
    EXPECT_EQ(e.Message(), "open pipe x: " + text);
    EXPECT_EQ(e.Errno(), c.Errno);
  }
}

TEST(WinErrorTest, ACodeWithoutTextIsNamedByItsNumber) {
  // 0x2FFFFFFF is 805306367 in decimal; with no system text for it, the fallback names the number.
  EXPECT_EQ(WindowsErrorText(0x2FFFFFFF), "system error 805306367");
}

}  // namespace
}  // namespace base
