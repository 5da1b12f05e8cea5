// What the log writer's tests share: local times, file contents, the fixture.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/files.h"
#include "logfile/writer.h"

namespace logfile {

// Whether this process holds the file `p` open (each system's test file
// says how it tells).
bool HoldsOpen(const std::string& p);

namespace testing_support {

namespace fs = std::filesystem;
using Time = Writer::TimePoint;

// A local wall-clock time, whatever the machine's time zone.
inline Time Local(int year, int month, int day, int hour, int min, int sec, int millis = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
         std::chrono::milliseconds(millis);
}

inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class WriterTest : public ::testing::Test {
 protected:
  base::ScopedTempDir tmp_{"logfile-test-"};
  void SetUp() override { root_ = tmp_.Path(); }

  // A clock the test moves by hand.
  Writer::Clock ClockAt(Time* t) {
    return [t] { return *t; };
  }

  fs::path root_;
};

}  // namespace testing_support
}  // namespace logfile
