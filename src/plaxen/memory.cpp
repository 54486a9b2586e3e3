#include "plaxen/memory.h"

#include <malloc.h>

namespace plaxen {

void keep_freed_memory() {
  // The most the allocator takes for its mapping threshold: larger blocks
  // are always mapped on their own.
  constexpr int kLargestPooledBlock = 32 * 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, kLargestPooledBlock);
  // Never give the top of the heap back by itself: release_freed_memory does.
  mallopt(M_TRIM_THRESHOLD, -1);
  // One arena for every thread: what one snapshot's decoder threads freed is
  // then there for the next snapshot's, whichever threads those are, rather
  // than kept in arenas of their own beside it. (The decoder's threads
  // allocate a few times per picture; they hardly meet on the arena's lock.)
  mallopt(M_ARENA_MAX, 1);
}

void release_freed_memory() noexcept { malloc_trim(0); }

}  // namespace plaxen
