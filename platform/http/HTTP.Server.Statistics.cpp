/*
 * Counts what the server does and adds the counts up into a snapshot. Each thread writes to the
 * shard that Own assigns it, so threads seldom contend for the same counters, and Snapshot sums
 * all shards. The thread counts are single totals outside the shards. Everything is atomic with
 * relaxed order, so a snapshot taken under load is not one exact instant.
 */
#include "platform/http/HTTP.Server.Statistics.h"

#include <algorithm>

namespace {

// Indexed by the value of THTTPRefusal, so the order must follow that enum. A name left out at the
// end would still compile and read as empty.
constexpr std::array<std::string_view, HTTPRefusalCount> RefusalNames{
    "malformed_request", "body_too_large", "header_too_large", "coding_not_implemented", "client_share",
    "stopping",          "header_deadline", "body_deadline",   "response_deadline", "client_connections",
    "memory_budget",     "body_coding_unsupported", "tls_handshake_failed", "tls_handshake_deadline",
    "tls_on_plain_port"};

// The bounds in nanoseconds, so that a request's bucket is found without a
// floating-point conversion.
constexpr auto BoundNanoseconds = [] {
  std::array<std::int64_t, THTTPServerSnapshot::LatencyBounds.size()> bounds{};
  for (std::size_t index = 0; index < bounds.size(); ++index) {
    // The bounds are in seconds: 0.25 would become 250000000. They must ascend, since CountAnswer
    // searches them by halving.
    bounds[index] = static_cast<std::int64_t>(THTTPServerSnapshot::LatencyBounds[index] * 1e9);
  }
  return bounds;
}();

}  // namespace

std::string_view HTTPRefusalName(THTTPRefusal aRefusal) { return RefusalNames[static_cast<std::size_t>(aRefusal)]; }

THTTPServerStatistics::TShard& THTTPServerStatistics::Own() {
  static std::atomic<std::size_t> nextShard{0};
  // Fixed at a thread's first call, for every instance of the class. Past ShardCount threads the
  // numbers wrap to shard 0, so shards can be shared and their counters must stay atomic.
  thread_local const std::size_t shard = nextShard.fetch_add(1, std::memory_order_relaxed) % ShardCount;
  return FShards[shard];
}

void THTTPServerStatistics::CountAnswer(std::chrono::nanoseconds aDuration) {
  // A negative duration counts as zero; cast to unsigned, it would add a huge number to the sum.
  const std::int64_t nanoseconds = std::max<std::int64_t>(aDuration.count(), 0);
  // Finds the first bound not below the duration, so one equal to a bound falls in that bound's
  // bucket. One above all bounds gets index bounds.size(), so LatencyBuckets needs one entry more
  // than there are bounds.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(BoundNanoseconds.begin(), BoundNanoseconds.end(), nanoseconds) - BoundNanoseconds.begin());
  TShard& shard = Own();
  shard.LatencyBuckets[bucket].fetch_add(1, std::memory_order_relaxed);
  shard.LatencyNanoseconds.fetch_add(static_cast<std::uint64_t>(nanoseconds), std::memory_order_relaxed);
}

// The arguments are changes, not totals; a negative one lowers its count.
void THTTPServerStatistics::CountThreads(std::int64_t aIoThreads, std::int64_t aHelpers, std::int64_t aHelpersBusy) {
  FIoThreads.fetch_add(aIoThreads, std::memory_order_relaxed);
  FHelperThreads.fetch_add(aHelpers, std::memory_order_relaxed);
  FHelperThreadsBusy.fetch_add(aHelpersBusy, std::memory_order_relaxed);
}

THTTPServerSnapshot THTTPServerStatistics::Snapshot() const {
  THTTPServerSnapshot snapshot;
  std::uint64_t nanoseconds = 0;
  for (const TShard& shard : FShards) {
    snapshot.ConnectionsOpen += shard.ConnectionsOpen.load(std::memory_order_relaxed);
    snapshot.TlsConnectionsOpen += shard.TlsConnectionsOpen.load(std::memory_order_relaxed);
    snapshot.CallsRunning += shard.CallsRunning.load(std::memory_order_relaxed);
    for (std::size_t index = 0; index < HTTPRefusalCount; ++index) {
      snapshot.Refusals[index] += shard.Refusals[index].load(std::memory_order_relaxed);
    }
    for (std::size_t index = 0; index < snapshot.LatencyBuckets.size(); ++index) {
      snapshot.LatencyBuckets[index] += shard.LatencyBuckets[index].load(std::memory_order_relaxed);
    }
    nanoseconds += shard.LatencyNanoseconds.load(std::memory_order_relaxed);
  }
  // Derived from the buckets just read, so that the count equals their sum even while answers are
  // being counted.
  for (const std::uint64_t count : snapshot.LatencyBuckets) snapshot.LatencyCount += count;
  snapshot.LatencySumSeconds = static_cast<double>(nanoseconds) / 1e9;
  // A connection or call counted on one thread may have ended on another
  // meanwhile; what is left never lies below zero.
  snapshot.ConnectionsOpen = std::max<std::int64_t>(snapshot.ConnectionsOpen, 0);
  // Needs ConnectionsOpen already raised to zero, since clamp is undefined when its upper bound
  // lies below its lower one.
  snapshot.TlsConnectionsOpen = std::clamp<std::int64_t>(snapshot.TlsConnectionsOpen, 0, snapshot.ConnectionsOpen);
  snapshot.CallsRunning = std::max<std::int64_t>(snapshot.CallsRunning, 0);
  snapshot.IoThreads = FIoThreads.load(std::memory_order_relaxed);
  snapshot.HelperThreads = FHelperThreads.load(std::memory_order_relaxed);
  snapshot.HelperThreadsBusy = FHelperThreadsBusy.load(std::memory_order_relaxed);
  return snapshot;
}
