/*
 * Looks up a header by name, ignoring ASCII case; the first match wins, otherwise "".
 */
#include "base/text.h"
#include "net/http.h"
#include "net/websocket.h"

namespace net {

std::string FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (base::EqualFold(h.Name, name)) return h.Value;
  }
  return "";
}

}  // namespace net
