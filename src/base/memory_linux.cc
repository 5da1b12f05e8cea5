#include <malloc.h>

#include "base/memory.h"

namespace base {

void ReturnFreeMemory() { ::malloc_trim(0); }

}  // namespace base
