// The server method calls over HTTP, counted by server class, method and
// status for the host's metrics. Only a method that a request resolved to
// (registered with the method server, so offered by a catalog package)
// gives its names; every other request counts as "unknown", so that no
// client can add names to the count.
//
// Each method dispatcher counts into a counter of its own. Its module serves
// one request at a time, so counting is a relaxed store into memory that no
// other thread writes, and takes no lock. A snapshot adds the counters up;
// a counter that goes adds its counts to what the process keeps of the
// counters gone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/methods/HTTP.Method.Call.h"

// The name that stands for every class and method not resolved.
inline constexpr std::string_view UnknownCallName = "unknown";

// Requests of one server method that were answered with one status.
struct TMethodCallCount {
  std::string ClassName;
  std::string MethodName;
  int Status = 0;
  std::uint64_t Count = 0;
};

class TMethodCallCounter {
 public:
  TMethodCallCounter();
  // Adds its counts to those of the counters gone.
  ~TMethodCallCounter();
  TMethodCallCounter(const TMethodCallCounter&) = delete;
  TMethodCallCounter& operator=(const TMethodCallCounter&) = delete;

  // Counts a request that resolved to aCall (nullptr when it named no
  // method that is served) and was answered with aStatus. One thread at a
  // time: the module's.
  void Count(const TCall* aCall, int aStatus);

 private:
  struct TEntry {
    std::string ClassName;
    std::string MethodName;
    int Status = 0;
    std::atomic<std::uint64_t> Count{0};
  };
  using TKey = std::pair<const TMethodDescriptor*, int>;
  struct TKeyHash {
    std::size_t operator()(const TKey& aKey) const noexcept {
      return std::hash<const void*>{}(aKey.first) ^ (static_cast<std::size_t>(aKey.second) * 0x9E3779B97F4A7C15ull);
    }
  };
  using TTotals = std::map<std::tuple<std::string, std::string, int>, std::uint64_t>;
  friend std::vector<TMethodCallCount> MethodCallCounts();

  TEntry& EntryOf(const TCall* aCall, int aStatus);
  // Adds the counts to aTotals; takes the lock. Any thread.
  void AddCounts(TTotals& aTotals) const;

  // Read and written by the counting thread only.
  std::unordered_map<TKey, TEntry*, TKeyHash> FIndex;
  // Grows under the lock, which a snapshot takes to read it.
  mutable std::mutex FLock;
  std::deque<TEntry> FEntries;
};

// The counts of the process, by class, method and status in that order.
// Any thread.
std::vector<TMethodCallCount> MethodCallCounts();
