#include <time.h>

#include <chrono>

#include "base/timeconv.h"

namespace base {
namespace {

// The C runtime's gmtime_s knows only 1970 to 3000; the calendar
// arithmetic covers every second an int64 of nanoseconds can hold.
std::tm UtcTm(int64_t secs) {
  using namespace std::chrono;
  sys_seconds t{seconds{secs}};
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(hms.hours().count());
  tm.tm_min = static_cast<int>(hms.minutes().count());
  tm.tm_sec = static_cast<int>(hms.seconds().count());
  tm.tm_wday = static_cast<int>(weekday{day}.c_encoding());
  tm.tm_yday = static_cast<int>((day - sys_days{ymd.year() / January / 1}).count());
  return tm;
}

}  // namespace

CivilTime ToCivilTime(int64_t secs, bool utc) {
  time_t tt = static_cast<time_t>(secs);
  CivilTime c;
  if (!utc && localtime_s(&c.Tm, &tt) == 0) {
    // The local calendar time read as UTC, less the instant: the offset.
    std::tm copy = c.Tm;
    c.Offset = static_cast<long>(_mkgmtime(&copy) - tt);
    return c;
  }
  // UTC, and local times outside the runtime's range, whose zone rules it
  // does not know (shown as UTC).
  c.Tm = UtcTm(secs);
  return c;
}

}  // namespace base
