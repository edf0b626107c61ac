#include "platform/http/HTTP.Memory.Release.h"

#include <malloc.h>

void ReleaseFreeMemory() noexcept { _heapmin(); }

// The system heap hands blocks beyond half a megabyte to VirtualAlloc and
// frees them at once by itself.
void ReturnLargeBlocksAtOnce() noexcept {}
