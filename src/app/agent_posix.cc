/*
 * POSIX process limits for the agent: raises the open-file limit.
 */
#include "app/agent.h"
#include "net/unixserver.h"

namespace app {

base::Status RaiseProcessLimits() {
  auto raised = net::RaiseOpenFileLimit();
  if (!raised) return base::Fail(raised.error());
  return {};
}

}  // namespace app
