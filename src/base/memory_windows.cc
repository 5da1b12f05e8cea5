#include <malloc.h>

#include "base/memory.h"

namespace base {

void ReturnFreeMemory() { _heapmin(); }

// The Windows heap serves all threads from one heap with per-thread caches
// of its own choosing; there is no arena count to limit.
void LimitAllocatorHeaps(int) {}

}  // namespace base
