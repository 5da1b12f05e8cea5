// The process's memory as the system sees it.
#pragma once

namespace base {

// Hands memory the allocator keeps free back to the system, so a large job
// printed once does not keep the agent's resident size up afterwards.
void ReturnFreeMemory();

// Lets the allocator keep at most `n` heaps for all threads together. Each
// thread that allocates otherwise gets a heap of its own, and each heap keeps
// pages of its own; a process whose threads mostly wait needs one or two.
// Call it before the threads start.
void LimitAllocatorHeaps(int n);

}  // namespace base
