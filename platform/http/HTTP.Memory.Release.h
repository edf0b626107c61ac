// Gives the memory that the allocator keeps after a load back to the system.
// The allocator holds on to what freed connections used, so that a server
// would stay at its peak size long after the peak; once the connections open
// have dropped to half of their peak, however few they were (a few slow
// readers of large answers can leave much behind), a release hands that
// memory back.
#pragma once

#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http/HTTP.Server.Statistics.h"

// Hands the allocator's free memory back to the system, as far as the
// allocator can (glibc's malloc_trim, the C runtime's _heapmin). Any thread;
// it holds the allocator's locks for as long as it walks the heap.
void ReleaseFreeMemory() noexcept;

// Makes the allocator give every large block (a body or an answer of
// several MiB) back to the system as soon as it is freed, so that the
// memory a process holds follows what its clients make it hold
// (THTTPServerLimits::MemoryBudget) instead of the largest blocks it ever
// freed, and keep smaller ones for the next requests, whose pages then need
// no faulting in again. Called when a server starts.
void ReturnLargeBlocksAtOnce() noexcept;

// Watches the connections open while there are any, once a second on the
// listeners' thread, and releases free memory when they have dropped to at
// most half of their peak. A server without connections wakes no thread.
class THTTPMemoryRelease {
 public:
  THTTPMemoryRelease(boost::asio::io_context& aContext, const THTTPServerStatistics& aStatistics)
      : FTimer(aContext), FStatistics(aStatistics) {}

  // On the listeners' thread: a connection was accepted.
  void OnAccept();
  // On the listeners' thread: no tick runs any more.
  void Stop();

 private:
  void Tick();
  void TickLater();

  boost::asio::steady_timer FTimer;
  const THTTPServerStatistics& FStatistics;
  std::int64_t FPeak = 0;
  bool FWatching = false;
  bool FStopped = false;
};
