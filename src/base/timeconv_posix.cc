/*
 * Converts epoch seconds to calendar time with the reentrant POSIX calls; only local time fills
 * Offset, from tm_gmtoff.
 */
#include <time.h>

#include "base/timeconv.h"

namespace base {

CivilTime ToCivilTime(int64_t secs, bool utc) {
  time_t tt = static_cast<time_t>(secs);
  CivilTime c;
  if (utc) {
    gmtime_r(&tt, &c.Tm);
  } else {
    localtime_r(&tt, &c.Tm);
    c.Offset = c.Tm.tm_gmtoff;
  }
  return c;
}

}  // namespace base
