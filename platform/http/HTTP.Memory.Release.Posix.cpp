#include "platform/http/HTTP.Memory.Release.h"

#include <malloc.h>

void ReleaseFreeMemory() noexcept {
  // Beyond the top of the heap, glibc also returns the free pages inside
  // every arena, where most of a load's memory is left.
  malloc_trim(0);
}

void ReturnLargeBlocksAtOnce() noexcept {
  // A fixed threshold: glibc would raise it to the size of each large block
  // freed, and keep the next ones of that size in its arenas.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}
