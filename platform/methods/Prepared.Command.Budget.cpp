#include "platform/methods/Prepared.Command.Budget.h"

#include <algorithm>
#include <string>

#include "framework/Errors.h"

void TCommandBudget::Take(const TClientKey& aClient) {
  std::lock_guard lock(FLock);
  const std::size_t limit = FLimit.load(std::memory_order_relaxed);
  if (FCount.load(std::memory_order_relaxed) >= limit) {
    throw EAppServerError(TErrorKind::Unavailable,
                          "The server holds as many prepared commands as it allows (" + std::to_string(limit) +
                              "); close commands no longer needed, or try again later");
  }
  std::size_t& ofClient = FByClient[aClient];
  const std::size_t clientLimit = FClientLimit.load(std::memory_order_relaxed);
  if (ofClient >= clientLimit) {
    if (ofClient == 0) FByClient.erase(aClient);
    throw EAppServerError(TErrorKind::Unavailable, "The sessions of this client hold as many prepared commands as one "
                                                   "client may (" + std::to_string(clientLimit) +
                                                       "); close commands no longer needed");
  }
  ++ofClient;
  FCount.fetch_add(1, std::memory_order_relaxed);
}

void TCommandBudget::GiveBack(const TClientKey& aClient, std::size_t aCount) noexcept {
  std::lock_guard lock(FLock);
  FCount.fetch_sub(aCount, std::memory_order_relaxed);
  auto found = FByClient.find(aClient);
  if (found == FByClient.end()) return;
  found->second -= std::min(found->second, aCount);
  if (found->second == 0) FByClient.erase(found);
}
