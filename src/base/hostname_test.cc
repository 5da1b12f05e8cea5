/*
 * Checks ComputerNameFrom on table cases: surrounding white space trimmed, non-ASCII bytes and
 * inner control characters refused, long names cut to 60 bytes, empty input kept empty.
 */
#include "base/hostname.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

TEST(ComputerName, TrimmedPrintableAndCut) {
  struct Case {
    std::string Host, Want;
  };
  // The tab sits inside the trimmed text, so it makes the whole name empty rather than being
  // trimmed.
  for (const Case& c : std::vector<Case>{{"  shop-pc \n", "shop-pc"},
                                         {"caf\xc3\xa9", ""},
                                         {"tab\there", ""},
                                         {std::string(70, 'a'), std::string(60, 'a')},
                                         {"", ""}}) {
    EXPECT_EQ(ComputerNameFrom(c.Host), c.Want) << c.Host;
  }
}

}  // namespace
}  // namespace base
