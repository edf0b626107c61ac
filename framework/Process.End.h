// What the end of the process must respect. A stop gives calls in flight a
// grace and then leaves those still running to finish on their own threads,
// which nobody joins; such a thread may still run package code. While one
// lives, nothing may unload a package or destroy what it uses, so the entry
// point then ends the process at once instead of tearing it down.
#pragma once

#include <cstddef>

#include "framework/Export.h"

// The threads that a stop left running. Whoever leaves a thread counts it
// here; the thread takes itself off as the last thing it does.
class APPSERVER_FRAMEWORK_API TThreadsLeftRunning {
 public:
  static void Add();
  static void Remove();
  static std::size_t Count();
};

// Flushes the standard streams and ends the process with aExitCode, without
// running a destructor or an exit handler and without unloading a library
// (std::_Exit): no code of a package can be torn down under a thread that
// still runs it, and the system ends every thread at once.
[[noreturn]] APPSERVER_FRAMEWORK_API void EndProcessNow(int aExitCode);
