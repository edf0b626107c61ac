#include "platform/http/HTTP.Memory.Release.h"

#include <algorithm>
#include <chrono>

#include <boost/system/error_code.hpp>

void THTTPMemoryRelease::OnAccept() {
  if (FWatching || FStopped) {
    return;
  }
  FWatching = true;
  // From a second on: the connection counts once its lane has started it.
  TickLater();
}

void THTTPMemoryRelease::Stop() {
  FStopped = true;
  FTimer.cancel();
}

void THTTPMemoryRelease::Tick() {
  const std::int64_t open = FStatistics.Snapshot().ConnectionsOpen;
  FPeak = std::max(FPeak, open);
  if (open < FPeak && open <= FPeak / 2) {
    ReleaseFreeMemory();
    FPeak = open;
  }
  if (open <= 0) {
    // The next accept watches again.
    FWatching = false;
    FPeak = 0;
    return;
  }
  TickLater();
}

void THTTPMemoryRelease::TickLater() {
  FTimer.expires_after(std::chrono::seconds(1));
  FTimer.async_wait([this](const boost::system::error_code& aError) {
    if (!aError && !FStopped) {
      Tick();
    }
  });
}
