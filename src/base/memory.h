// The process's memory as the system sees it.
#pragma once

namespace base {

// Hands memory the allocator keeps free back to the system, so a large job
// printed once does not keep the agent's resident size up afterwards.
void ReturnFreeMemory();

}  // namespace base
