#include <time.h>

#include "base/timeconv.h"

namespace base {

CivilTime ToCivilTime(int64_t secs, bool utc) {
  __time64_t tt = secs;
  CivilTime c;
  if (utc) {
    _gmtime64_s(&c.Tm, &tt);
    return c;
  }
  _localtime64_s(&c.Tm, &tt);
  // The local time read back as if it were UTC, minus the instant, is the
  // offset east of UTC in force at that instant.
  std::tm as_utc = c.Tm;
  c.Offset = static_cast<long>(_mkgmtime64(&as_utc) - tt);
  return c;
}

}  // namespace base
