// The real transport for the hub client: net::WebSocket behind hub::Conn.
#pragma once

#include "hub/conn.h"

namespace hub {

// Dials with net::WebSocket::Dial; a refused upgrade carries its HTTP
// status in DialError::status.
Dialer NetDialer();

}  // namespace hub
