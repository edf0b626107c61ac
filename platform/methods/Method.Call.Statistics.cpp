/*
 * Each counter holds its entries in a deque and an index to them by descriptor address and status;
 * counting finds or adds an entry and raises its number. A snapshot starts from the counts of the
 * counters gone and adds those of each live one, merged by name. Where both locks are needed, the
 * registry's is taken before the counter's own, and that order must stay.
 */
#include "platform/methods/Method.Call.Statistics.h"

#include <set>

#include "framework/Never.Destroyed.h"

namespace {

// The counters alive and the counts of those gone.
struct TCounters {
  std::mutex Lock;
  std::set<const TMethodCallCounter*> Alive;
  std::map<std::tuple<std::string, std::string, int>, std::uint64_t> Gone;
};

TCounters& Counters() {
  // Counters of modules freed at exit still report here.
  static TNeverDestroyed<TCounters> counters;
  return counters.Value;
}

}  // namespace

TMethodCallCounter::TMethodCallCounter() {
  TCounters& counters = Counters();
  std::lock_guard lock(counters.Lock);
  counters.Alive.insert(this);
}

TMethodCallCounter::~TMethodCallCounter() {
  TCounters& counters = Counters();
  std::lock_guard lock(counters.Lock);
  // Leaving Alive and adding to Gone happen under one hold of the lock, so a snapshot meets these
  // counts exactly once.
  counters.Alive.erase(this);
  AddCounts(counters.Gone);
}

void TMethodCallCounter::AddCounts(TTotals& aTotals) const {
  std::lock_guard lock(FLock);
  for (const TEntry& entry : FEntries) {
    aTotals[{entry.ClassName, entry.MethodName, entry.Status}] += entry.Count.load(std::memory_order_relaxed);
  }
}

void TMethodCallCounter::Count(const TCall* aCall, int aStatus) {
  // The only writer: a load and a store, no read-modify-write.
  auto& count = EntryOf(aCall, aStatus).Count;
  count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

TMethodCallCounter::TEntry& TMethodCallCounter::EntryOf(const TCall* aCall, int aStatus) {
  // Unresolved requests share one entry per status: two that end in 404 both have the key
  // {nullptr, 404}.
  const TKey key{aCall != nullptr ? &aCall->Method : nullptr, aStatus};
  const std::string_view className = aCall != nullptr ? std::string_view(aCall->Class.ClassName) : UnknownCallName;
  const std::string_view methodName = aCall != nullptr ? std::string_view(aCall->Method.Name) : UnknownCallName;
  auto found = FIndex.find(key);
  // A descriptor that a package unloaded may leave its address to another.
  if (found != FIndex.end() && found->second->ClassName == className && found->second->MethodName == methodName) {
    return *found->second;
  }
  TEntry* entry = nullptr;
  {
    std::lock_guard lock(FLock);
    // A deque leaves its elements in place when it grows at the end, so the pointers in FIndex
    // stay valid.
    entry = &FEntries.emplace_back();
    entry->ClassName = className;
    entry->MethodName = methodName;
    entry->Status = aStatus;
  }
  // For a reused address this redirects the key to the new entry; the old one stays in FEntries
  // and still reaches the totals.
  FIndex[key] = entry;
  return *entry;
}

std::vector<TMethodCallCount> MethodCallCounts() {
  TCounters& counters = Counters();
  TMethodCallCounter::TTotals totals;
  {
    std::lock_guard lock(counters.Lock);
    totals = counters.Gone;
    for (const TMethodCallCounter* counter : counters.Alive) counter->AddCounts(totals);
  }
  std::vector<TMethodCallCount> counts;
  counts.reserve(totals.size());
  for (auto& [key, count] : totals) {
    counts.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), count});
  }
  return counts;
}
