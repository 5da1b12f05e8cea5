#include <time.h>

#include "base/timeconv.h"

namespace base {

CivilTime ToCivilTime(int64_t secs, bool utc) {
  time_t tt = static_cast<time_t>(secs);
  CivilTime c;
  if (utc) {
    gmtime_s(&c.Tm, &tt);
  } else {
    localtime_s(&c.Tm, &tt);
    // The local calendar time read as UTC, less the instant: the offset.
    std::tm copy = c.Tm;
    c.Offset = static_cast<long>(_mkgmtime(&copy) - tt);
  }
  return c;
}

}  // namespace base
