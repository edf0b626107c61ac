// The prepared commands of all sessions, counted in total and per client
// against one limit each, so that their memory stays bounded
// (docs/protocol.md gives the figures).
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "platform/http/Client.Key.h"

// Thread-safe.
class TCommandBudget {
 public:
  // Counts one more command of aClient. Raises EAppServerError of kind
  // Unavailable (503) when that would pass either limit.
  void Take(const TClientKey& aClient);
  // Counts aCount commands of aClient fewer.
  void GiveBack(const TClientKey& aClient, std::size_t aCount) noexcept;

  std::size_t GetCount() const { return FCount.load(std::memory_order_relaxed); }
  void SetLimit(std::size_t aLimit) { FLimit.store(aLimit, std::memory_order_relaxed); }
  std::size_t GetLimit() const { return FLimit.load(std::memory_order_relaxed); }
  void SetClientLimit(std::size_t aLimit) { FClientLimit.store(aLimit, std::memory_order_relaxed); }
  std::size_t GetClientLimit() const { return FClientLimit.load(std::memory_order_relaxed); }

 private:
  // Taken only to prepare and close commands and to end a session that
  // holds some, never on a call.
  std::mutex FLock;
  std::unordered_map<TClientKey, std::size_t, TClientKeyHash> FByClient;
  std::atomic<std::size_t> FCount{0};
  std::atomic<std::size_t> FLimit{1000000};
  std::atomic<std::size_t> FClientLimit{250000};
};
