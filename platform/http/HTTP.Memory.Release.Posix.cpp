#include "platform/http/HTTP.Memory.Release.h"

#include <malloc.h>

void ReleaseFreeMemory() noexcept {
  // Beyond the top of the heap, glibc also returns the free pages inside
  // every arena, where most of a load's memory is left.
  malloc_trim(0);
}

void ReturnLargeBlocksAtOnce() noexcept {
  // A fixed threshold: glibc would raise it to the size of each large block
  // freed, and keep the next ones of that size in its arenas. Fixing it also
  // fixes the trim threshold at 128 KiB, which would give the heap's top
  // back after nearly every answer of some size and fault it in again for
  // the next (a 64 KiB echo ran at 0.6 of its speed): the top is left to
  // the memory release, which trims once the connections fall.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}
