// The number of the protocol the agent speaks with the app, sent with every
// hub session and app call.
#pragma once

namespace base {

inline constexpr int kProtocolVersion = 1;

}  // namespace base
