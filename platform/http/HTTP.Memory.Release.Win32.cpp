/*
 * Minimizes the C runtime heap and ignores whether that succeeded.
 */
#include "platform/http/HTTP.Memory.Release.h"

#include <malloc.h>

void ReleaseFreeMemory() noexcept { _heapmin(); }
