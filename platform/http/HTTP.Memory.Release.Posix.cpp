#include "platform/http/HTTP.Memory.Release.h"

#include <malloc.h>

void ReleaseFreeMemory() noexcept {
  // Beyond the top of the heap, glibc also returns the free pages inside
  // every arena, where most of a load's memory is left.
  malloc_trim(0);
}

void ReturnLargeBlocksAtOnce() noexcept {
  // A fixed threshold: glibc would raise it to the size of each large block
  // freed, and keep the next ones of that size in its arenas, so that a
  // server ran at one speed or another by the blocks it happened to free
  // first. 4 MiB: the body, its text and the answer of a request of a few
  // MiB are reused from the heap; mapped and given back on every request,
  // each of their pages faulted in again (a 1 MiB echo ran at 0.4 of its
  // speed). What the heap keeps after a load goes back with the memory
  // release, once the connections fall. Fixing it also fixes the trim
  // threshold at 128 KiB, which would give the heap's top back after nearly
  // every answer of some size and fault it in again for the next (a 64 KiB
  // echo ran at 0.6 of its speed): the top is left to the release too.
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}
