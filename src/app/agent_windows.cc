#include "app/agent.h"

namespace app {

base::Status RaiseProcessLimits() { return {}; }

}  // namespace app
