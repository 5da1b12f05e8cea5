// The failure a transport reports when the agent's service does not answer:
// the window's client turns it into the "service_down" code. The API socket's
// client transport (apiproxy::Transport) tags its errors with it.
#pragma once

#include "base/error.h"

namespace appapi {

// The service did not answer on its API socket (not running, socket gone,
// or the exchange broke off). Errors are tagged with it; their text starts
// with kServiceDownText.
inline const base::ErrorTag kErrServiceDown{"the Velpadro service does not answer"};
inline constexpr char kServiceDownText[] = "the Velpadro service does not answer";

}  // namespace appapi
