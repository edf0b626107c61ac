#include "platform/http/HTTP.Memory.Release.h"

#include <malloc.h>

void ReleaseFreeMemory() noexcept {
  // Beyond the top of the heap, glibc also returns the free pages inside
  // every arena, where most of a load's memory is left.
  malloc_trim(0);
}
