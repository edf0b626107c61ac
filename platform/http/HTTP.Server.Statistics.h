// What the HTTP server sees as it serves, for whoever reports it: the
// connections open, the handler calls running, the requests it refused and
// why, the time each request took, and the threads that serve. One object
// may count for several servers (a process that restarts its server keeps
// counting on). Counting costs a relaxed atomic operation on the counting
// thread's own shard, so that request threads never contend for a cache
// line; a snapshot adds the shards up.
//
// Beside the counts, the server reports each answered request to an
// observer (an access log) when it was given one.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "contracts/Web.Contract.h"

// Why the server refused a request, or closed a connection, by itself.
enum class THTTPRefusal : std::uint8_t {
  MalformedRequest,      // 400
  BodyTooLarge,          // 413: THTTPServerLimits::BodyLimit
  HeaderTooLarge,        // 431: HeaderLimit
  CodingNotImplemented,  // 501
  ClientShare,           // 503: the client already runs its share of the calls
  Stopping,              // 503: the server is stopping
  HeaderDeadline,        // closed: the header did not arrive within HeaderDeadline
  BodyDeadline,          // closed: the body did not arrive within BodyDeadline
  ResponseDeadline,      // closed: the client did not take its answer within ResponseDeadline
  ClientConnections,     // 503: the client already has MaxConnectionsPerClient connections open
  MemoryBudget,          // 503: MemoryBudget is spent
  BodyCodingUnsupported,  // 415: the request body has a content coding
  TlsHandshakeFailed,     // closed: the TLS handshake failed (plain HTTP to a TLS port among them)
  TlsHandshakeDeadline,   // closed: the TLS handshake did not end within TlsHandshakeDeadline
  TlsOnPlainPort,         // closed: a TLS handshake began on a plain port
};
inline constexpr std::size_t HTTPRefusalCount = 15;
// "malformed_request", "body_too_large", ...: the reason as a metric label names it.
std::string_view HTTPRefusalName(THTTPRefusal aRefusal);

// The counts at one moment. Gauges may be off by the requests that moved
// while the shards were added up; counters never go back.
struct THTTPServerSnapshot {
  // The upper bounds of the latency buckets, in seconds; the last bucket
  // (+Inf) has none.
  static constexpr std::array<double, 14> LatencyBounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                        0.1,    0.25,  0.5,    1,     2.5,  5,     10};
  std::int64_t ConnectionsOpen = 0;     // TLS ones and their handshakes included
  std::int64_t TlsConnectionsOpen = 0;  // handshakes under way included
  std::int64_t CallsRunning = 0;
  std::array<std::uint64_t, HTTPRefusalCount> Refusals{};
  // Requests per bucket, not cumulative; the last one is beyond every bound.
  std::array<std::uint64_t, LatencyBounds.size() + 1> LatencyBuckets{};
  std::uint64_t LatencyCount = 0;
  double LatencySumSeconds = 0;
  std::int64_t IoThreads = 0;
  std::int64_t HelperThreads = 0;      // alive, lent or idle
  std::int64_t HelperThreadsBusy = 0;  // lent to a lane whose threads were all stuck
};

class THTTPServerStatistics {
 public:
  THTTPServerStatistics() = default;
  THTTPServerStatistics(const THTTPServerStatistics&) = delete;
  THTTPServerStatistics& operator=(const THTTPServerStatistics&) = delete;

  // All of these: any thread, never blocking.
  void CountConnection(int aDelta) { Own().ConnectionsOpen.fetch_add(aDelta, std::memory_order_relaxed); }
  void CountTlsConnection(int aDelta) { Own().TlsConnectionsOpen.fetch_add(aDelta, std::memory_order_relaxed); }
  void CountCall(int aDelta) { Own().CallsRunning.fetch_add(aDelta, std::memory_order_relaxed); }
  void CountRefusal(THTTPRefusal aRefusal) {
    Own().Refusals[static_cast<std::size_t>(aRefusal)].fetch_add(1, std::memory_order_relaxed);
  }
  // A request answered aDuration after its first byte arrived.
  void CountAnswer(std::chrono::nanoseconds aDuration);
  // The thread pools' changes; rare, so not sharded.
  void CountThreads(std::int64_t aIoThreads, std::int64_t aHelpers, std::int64_t aHelpersBusy);

  // Any thread.
  THTTPServerSnapshot Snapshot() const;

 private:
  struct alignas(64) TShard {
    std::atomic<std::int64_t> ConnectionsOpen{0};
    std::atomic<std::int64_t> TlsConnectionsOpen{0};
    std::atomic<std::int64_t> CallsRunning{0};
    std::array<std::atomic<std::uint64_t>, HTTPRefusalCount> Refusals{};
    std::array<std::atomic<std::uint64_t>, THTTPServerSnapshot::LatencyBounds.size() + 1> LatencyBuckets{};
    std::atomic<std::uint64_t> LatencyNanoseconds{0};
  };
  // As many as request threads commonly are; threads beyond share.
  static constexpr std::size_t ShardCount = 32;

  TShard& Own();

  std::array<TShard, ShardCount> FShards;
  std::atomic<std::int64_t> FIoThreads{0};
  std::atomic<std::int64_t> FHelperThreads{0};
  std::atomic<std::int64_t> FHelperThreadsBusy{0};
};

// One request as the server answered it.
struct THTTPExchange {
  std::string_view Method;         // empty when the request line did not arrive whole
  std::string_view Path;           // without the query, not decoded; empty when unknown
  std::string_view ClientAddress;  // as TWebRequest::ClientAddress has it
  // Its status and headers as sent (a response that could not be sent is
  // the 500 sent in its place); its body has gone to the wire.
  const TWebResponse& Response;
  std::uint64_t BodyBytes;          // 0 for HEAD, 204 and 304
  std::chrono::nanoseconds Duration;  // from the request's first byte to its answer being queued
  std::string_view Protocol = "HTTP/1.1";  // "HTTP/1.0", "HTTP/1.1" or "HTTP/2.0"
};

// Told of every request the server answers, on the thread that answered it,
// after the answer was queued for writing. A call a stop abandons is not
// answered and not told.
class IHTTPExchangeObserver {
 public:
  virtual ~IHTTPExchangeObserver() = default;
  // Must not raise, and should not block: the connection waits for it.
  virtual void OnExchange(const THTTPExchange& aExchange) noexcept = 0;
};
