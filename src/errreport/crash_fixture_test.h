// The crash tests' fixture: a folder of their own for the note.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"

namespace errreport::testing_support {

class CrashTest : public ::testing::Test {
 protected:
  base::ScopedTempDir tmp_{"errreport-crash-"};
  void SetUp() override { dir_ = tmp_.Path(); }
  std::string Path(const std::string& name) const { return base::JoinPath(dir_, name); }

  std::string dir_;
};

}  // namespace errreport::testing_support
