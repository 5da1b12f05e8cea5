/*
 * Checks PickSumatra on folder listings. The first matching name in byte order wins, case matters,
 * names with extra text before or after do not fit, and an empty listing gives none.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "printing/print.h"

namespace printing {
namespace {

TEST(PickSumatra, FirstInByteOrder) {
  struct Case {
    const char* What;
    std::vector<std::string> Names;
    std::optional<std::string> Want;
  };
  // "SumatraPDF-3.5.exe" beats "SumatraPDF.exe" because '-' (0x2D) sorts before '.' (0x2E).
  const std::vector<Case> cases = {
      {"the hyphen sorts before the dot",
       {"SumatraPDF.exe", "velpadro-agent.exe", "SumatraPDF-3.5.exe"},
       "SumatraPDF-3.5.exe"},
      {"one", {"SumatraPDF.exe", "SumatraPDF-settings.txt"}, "SumatraPDF.exe"},
      {"nothing that fits the pattern",
       {"sumatrapdf.exe", "SumatraPDF.exe.txt", "SumatraPDF", "MySumatraPDF.exe"},
       std::nullopt},
      {"an empty folder", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PickSumatra(c.Names), c.Want) << c.What;
}

}  // namespace
}  // namespace printing
