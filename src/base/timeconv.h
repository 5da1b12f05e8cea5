// Calendar time from the system clock's seconds, through the system's time
// zone data.
#pragma once

#include <cstdint>
#include <ctime>

namespace base {

struct CivilTime {
  std::tm Tm{};
  long Offset = 0;  // seconds east of UTC
};

// `secs` since the Unix epoch as a calendar time in UTC (`utc`) or in the
// local time zone. Safe to call from several threads at once.
CivilTime ToCivilTime(int64_t secs, bool utc);

}  // namespace base
