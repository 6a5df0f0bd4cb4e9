// How memory the agent freed goes back to the system. glibc's defaults suit a server that soon
// reuses what it freed: many arenas (threads spread over up to eight per core, each keeping its
// own free pages) and thresholds that rise whenever a large block is freed, so later large
// blocks stay on the heap. The agent's large, short-lived allocations come in bursts (a
// viewer's pipeline and its streaming threads) and then stay free for a long time.
#pragma once

#include <cstddef>

namespace velorand {

struct MallocLimits {
  int arenas = 2;                    // what a single-core 32-bit router gets by default
  size_t trimThreshold = 256 * 1024;  // free memory at the top of a heap beyond this is returned
  size_t mmapThreshold = 256 * 1024;  // blocks this large get pages of their own, unmapped on free
};

// Call before any thread starts. Answers false where the C library has no such settings.
bool limitMallocRetention(const MallocLimits& limits = {});

// Returns free pages of every arena to the system; answers whether any were returned.
bool returnFreeMemory();

}  // namespace velorand
