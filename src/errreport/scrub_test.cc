/*
 * Checks Scrub against sample messages and a very long one, and ScrubEvent against a whole event.
 */
#include "errreport/scrub.h"

#include <gtest/gtest.h>

namespace errreport {
namespace {

TEST(Scrub, ReplacesPathsQuotesAndOrderNumbers) {
  struct Case {
    std::string In;
    std::string Want;
  };
  // The Program Files case shows a path stopping at a space, and a trailing colon swallowed into
  // the path. In the Someone's case two apostrophes pair up as one single-quoted stretch. A
  // double-quoted text holding an apostrophe is replaced whole.
  const Case cases[] = {
      {"cannot open D:\\Temp\\label.pdf", "cannot open <path>"},
      {"cannot open d:\\temp\\label.pdf", "cannot open <path>"},
      {"share \\\\server\\printers\\label.pdf failed", "share <path> failed"},
      {"open C:\\Program Files\\x.exe", "open <path> Files\\x.exe"},
      {"(C:\\a\\b.pdf)", "(<path>)"},
      {"order #1234 failed", "order #\xE2\x80\xA6 failed"},
      {"printer \"Office Laser\" is off", "printer \"\xE2\x80\xA6\" is off"},
      {"the shop 'Alice' said", "the shop \"\xE2\x80\xA6\" said"},
      {"Someone's printer and Bob's", "Someone\"\xE2\x80\xA6\"s"},
      {"test only: C:\\Users\\someone\\file.pdf on \"Someone's printer\"",
       "test only: <path> on \"\xE2\x80\xA6\""},
      // POSIX paths: at the start of a word only.
      {"open /home/x/file.pdf: no such file", "open <path> no such file"},
      {"/var/lib/velpadro/state/j1.pdf", "<path>"},
      {"path=/tmp/velpadro-job-1/a.pdf", "path=<path>"},
      {"spool (/var/spool/cups/d0001)", "spool (<path>)"},
      {"1/2 pages, read/write, a / b", "1/2 pages, read/write, a / b"},
      {"dial https://app.example/agent/ws: refused", "dial https://app.example/agent/ws: refused"},
      // Paths go first, so an order number inside one leaves no trace.
      {"open /home/x/#12.pdf and #7", "open <path> and #\xE2\x80\xA6"},
      {"nothing to hide", "nothing to hide"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Scrub(c.In), c.Want) << c.In;
}

// Long messages (a server's answer quoted whole) go through every pattern.
TEST(Scrub, LongText) {
  // Runs of 30000 characters: had the pattern library given up on them, the whole result would be
  // <message withheld>.
  std::string path = "/" + std::string(30000, 'p');
  std::string quoted = "'" + std::string(30000, 'q') + "'";
  EXPECT_EQ(Scrub("open " + path + " said " + quoted + " #1"),
            "open <path> said \"\xE2\x80\xA6\" #\xE2\x80\xA6");
}

// Only ServerName and Message change; tags pass through unscrubbed.
TEST(Scrub, EventFilterClearsComputerNameAndScrubsMessage) {
  Event e;
  e.ServerName = "SHOP-PC";
  e.Message = "cannot print #55 on \"Zebra\"";
  e.Tags["shop"] = "alice.example";
  Event out = ScrubEvent(e);
  EXPECT_EQ(out.ServerName, "");
  EXPECT_EQ(out.Message, "cannot print #\xE2\x80\xA6 on \"\xE2\x80\xA6\"");
  EXPECT_EQ(out.Tags.at("shop"), "alice.example");
}

}  // namespace
}  // namespace errreport
