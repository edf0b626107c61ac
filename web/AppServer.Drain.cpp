#include "web/AppServer.Drain.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/methods/Session.Manager.h"

namespace {

using TClock = TSessionTable::TClock;

// The idle time of the drain under way, for the health check's count.
std::atomic<std::int64_t> GDrainIdleMs{0};

std::size_t SessionsUsedWithin(std::chrono::milliseconds aIdle) {
  return TSessionManager::Instance().GetSessionCountUsedSince(TClock::now() - aIdle);
}

}  // namespace

TDrainResult DrainHost(const TDrainSettings& aSettings) {
  TSessionManager& sessions = TSessionManager::Instance();
  GDrainIdleMs.store(aSettings.Idle.count(), std::memory_order_relaxed);
  sessions.SetDraining(true);
  const auto began = TClock::now();
  const auto end = began + aSettings.Longest;
  // What ends a drain is a count of the sessions' last calls, which no
  // event announces: it is read a few times a second.
  constexpr std::chrono::milliseconds Poll{100};
  std::size_t inUse = SessionsUsedWithin(aSettings.Idle);
  while (inUse != 0 && TClock::now() < end) {
    std::this_thread::sleep_for(std::min<TClock::duration>(Poll, end - TClock::now()));
    inUse = SessionsUsedWithin(aSettings.Idle);
  }
  return {std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - began), inUse};
}

std::optional<std::size_t> DrainingSessionsInUse() {
  const TSessionManager* sessions = TSessionManager::Current();
  if (sessions == nullptr || !sessions->GetDraining()) return std::nullopt;
  return SessionsUsedWithin(std::chrono::milliseconds(GDrainIdleMs.load(std::memory_order_relaxed)));
}

void EndHostDrain() {
  if (TSessionManager* sessions = TSessionManager::Current()) sessions->SetDraining(false);
}
