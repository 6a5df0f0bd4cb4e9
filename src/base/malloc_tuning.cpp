#include "base/malloc_tuning.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velorand {

bool limitMallocRetention(const MallocLimits& limits) {
#if defined(__GLIBC__)
  // Setting either threshold also stops glibc from raising both on its own.
  return mallopt(M_ARENA_MAX, limits.arenas) == 1 && mallopt(M_TRIM_THRESHOLD, static_cast<int>(limits.trimThreshold)) == 1 &&
         mallopt(M_MMAP_THRESHOLD, static_cast<int>(limits.mmapThreshold)) == 1;
#else
  (void)limits;
  return false;
#endif
}

bool returnFreeMemory() {
#if defined(__GLIBC__)
  return malloc_trim(0) == 1;
#else
  return false;
#endif
}

}  // namespace velorand
