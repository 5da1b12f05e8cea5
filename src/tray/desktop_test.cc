/*
 * Checks that LangOf looks only at the first two letters, in any letter case.
 */
#include "tray/desktop.h"

#include <gtest/gtest.h>

namespace tray {
namespace {

TEST(LangOf, FrenchByItsFirstTwoLettersInAnyCase) {
  struct Case {
    std::string_view Name, Want;
  };
  // Short names such as "f" and "" give en, and "afr" shows that the two letters must start the
  // name.
  for (const Case& c : std::initializer_list<Case>{{"fr-FR", "fr"},
                                                   {"FR", "fr"},
                                                   {"fR_ca.UTF-8", "fr"},
                                                   {"fr", "fr"},
                                                   {"en-US", "en"},
                                                   {"de-CH", "en"},
                                                   {"f", "en"},
                                                   {"", "en"},
                                                   {"afr", "en"}}) {
    EXPECT_EQ(LangOf(c.Name), c.Want) << c.Name;
  }
}

}  // namespace
}  // namespace tray
