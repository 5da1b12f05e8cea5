// The failure every client-side error of the API socket carries.
#pragma once

#include "base/error.h"

namespace apiproxy {

// The service did not answer on its API socket (not running, socket gone,
// or the exchange broke off). Errors are tagged with it; their text starts
// with kServiceDownText.
inline const base::ErrorTag kErrServiceDown{"the Velpadro service does not answer"};
inline constexpr char kServiceDownText[] = "the Velpadro service does not answer";

}  // namespace apiproxy
