/*
 * Turns a request's id into a session: FindOrCreate parses the id against the current route, asks
 * the table for its session and otherwise adds a new one. The limits are atomics read afresh on
 * each call, so a change applies from the next call on. Instance publishes the manager for
 * Current, which never creates one.
 */
#include "platform/methods/Session.Manager.h"

#include <algorithm>
#include <optional>

#include "platform/http/Client.Key.h"
#include "platform/methods/Session.Id.h"
#include "platform/web/Web.Errors.h"

namespace {

std::atomic<TSessionManager*> GCurrentSessionManager{nullptr};

}  // namespace

TSessionManager::TSessionManager() = default;

TSessionManager& TSessionManager::Instance() {
  static TNeverDestroyed<TSessionManager> manager;
  // Initialised once, after the manager is built, so Current sees either nullptr or a finished
  // manager.
  static const bool published = (GCurrentSessionManager.store(&manager.Value, std::memory_order_release), true);
  (void)published;
  return manager.Value;
}

TSessionManager* TSessionManager::Current() { return GCurrentSessionManager.load(std::memory_order_acquire); }

void TSessionManager::SetRoute(std::string_view aRoute) {
  std::lock_guard lock(FRoutesLock);
  auto known = std::find(FRoutes.begin(), FRoutes.end(), aRoute);
  // A route set again reuses its old string: the table compares routes by address, so after "a",
  // "b", "a" the live sessions of "a" are found again.
  if (known == FRoutes.end()) known = FRoutes.emplace_after(FRoutes.before_begin(), aRoute);
  FRoute.store(&*known, std::memory_order_release);
}

std::shared_ptr<TSession> TSessionManager::FindOrCreate(std::string_view aId, std::string_view aClientAddress) {
  const auto now = TSessionTable::TClock::now();
  const TSessionTable::TLimits limits{GetMaxSessions(), GetMaxSessionsPerClient(), GetIdleTimeout()};
  // Read once, so the lookup and a new session use the same route even if SetRoute runs meanwhile.
  const std::string& route = *FRoute.load(std::memory_order_acquire);
  if (const std::optional<TSessionKey> key = SessionKeyOf(aId, route)) {
    if (auto session = FTable.Find(*key, route, limits, now)) return session;
  }
  if (GetDraining()) {
    throw EHostDraining("This host is draining: it serves the sessions it holds and starts no new one; "
                        "try another host");
  }
  return FTable.Add(route, ClientKeyOf(aClientAddress), FCommandBudget, limits, now);
}

void TSessionManager::SetIdleTimeout(std::chrono::milliseconds aTimeout) {
  FIdleTimeoutMs.store(aTimeout.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds TSessionManager::GetIdleTimeout() const {
  return std::chrono::milliseconds(FIdleTimeoutMs.load(std::memory_order_relaxed));
}

void TSessionManager::SetMaxSessions(std::size_t aMaxSessions) {
  FMaxSessions.store(aMaxSessions, std::memory_order_relaxed);
}

std::size_t TSessionManager::GetMaxSessions() const { return FMaxSessions.load(std::memory_order_relaxed); }

void TSessionManager::SetMaxSessionsPerClient(std::size_t aMaxSessions) {
  // The table splits this over 16 shards, rounding down but to at least 1: 1000 gives 62 per
  // shard.
  FMaxSessionsPerClient.store(aMaxSessions, std::memory_order_relaxed);
}

std::size_t TSessionManager::GetMaxSessionsPerClient() const {
  return FMaxSessionsPerClient.load(std::memory_order_relaxed);
}
