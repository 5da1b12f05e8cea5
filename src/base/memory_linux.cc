/*
 * Maps the two memory calls onto glibc's malloc_trim and mallopt arena limit.
 */
#include <malloc.h>

#include "base/memory.h"

namespace base {

void ReturnFreeMemory() { ::malloc_trim(0); }

void LimitAllocatorHeaps(int n) { ::mallopt(M_ARENA_MAX, n); }

}  // namespace base
