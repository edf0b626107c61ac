// The access log: one line per request the HTTP server answers, on standard
// output; a service under systemd writes it to a file of its logs directory
// instead (Standard.Output.h), which keeps up where the journal would drop
// lines past its rate limit.
//
//   2026-12-21T03:04:05.123Z 192.0.2.7 GET /appserver/rest/TEcho/Echo/hi 200 22 0.000153 1a2b3c4d HTTP/1.1
//
// Fields, separated by one space, "-" for one that is unknown or empty:
// the time the answer was queued (UTC, milliseconds), the client address
// (TWebRequest::ClientAddress: a trusted proxy's X-Forwarded-For, else the
// peer), the method, the path without its query, the status, the bytes of
// the body sent, the seconds since the request's first byte (microseconds),
// the first 8 characters of the session id the answer carries, never
// the whole id, and the protocol (HTTP/1.0, HTTP/1.1 or HTTP/2.0). Bytes of the method, address and path outside printable
// ASCII, and the backslash, are written \xHH; an address or method beyond
// 64 characters so written, a path beyond 1024, is cut and ends in "...".
// docs/observability.md documents the format.
//
// Each thread formats its lines in a buffer of its own and adds them to its
// shard's batch; full batches (4096 bytes, one atomic write on a pipe) go to
// the log's writer thread sixteen at a time, so that waking it costs a
// request next to nothing, and the writer also takes every batch once a
// flush interval. So a request costs no system call and no lock that other
// threads wait for, and a line is out at most one interval after its answer
// while the output keeps up. Only the writer thread waits for the output:
// when it stays blocked (a journal that stalls, a pager left paused), lines
// gather up to a bound in bytes, and past it they are dropped and counted;
// once the output takes lines again, one line says how many were dropped.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http/HTTP.Server.Statistics.h"

// The line for aExchange answered at aNow, with its line feed.
void FormatAccessLogLine(const THTTPExchange& aExchange, std::chrono::system_clock::time_point aNow,
                         std::string& aLine);

class TAccessLog final : public IHTTPExchangeObserver {
 public:
  // Gets whole lines, one or more at a time, from the log's writer thread
  // only; it may block.
  using TWrite = std::function<void(std::string_view aLines)>;
  static constexpr std::size_t DefaultBufferBytes = 16 * 1024 * 1024;
  // aBufferBytes: the lines that may wait for the output before new ones
  // are dropped.
  explicit TAccessLog(TWrite aWrite, std::size_t aBufferBytes = DefaultBufferBytes,
                      std::chrono::milliseconds aFlushInterval = std::chrono::milliseconds(100));
  // Writes what is pending and stops the writer.
  ~TAccessLog() override;
  TAccessLog(const TAccessLog&) = delete;
  TAccessLog& operator=(const TAccessLog&) = delete;

  void OnExchange(const THTTPExchange& aExchange) noexcept override;
  // Has every line gathered so far written, waiting at most aPatience for
  // an output that is blocked. True when they are out. Any thread.
  bool Flush(std::chrono::milliseconds aPatience = std::chrono::seconds(1)) noexcept;
  // Lines dropped since the start because the output stayed blocked.
  std::uint64_t DroppedLines() const noexcept { return FDroppedLines.load(std::memory_order_relaxed); }
  // The lines that may wait for the output. Set before serving starts.
  void SetBufferBytes(std::size_t aBufferBytes) noexcept {
    FBufferBytes.store(aBufferBytes, std::memory_order_relaxed);
  }

 private:
  struct alignas(64) TShard {
    std::mutex Lock;
    std::string Pending;
    std::list<std::string> Full;  // batches that wait for HandOffBatches
  };
  static constexpr std::size_t ShardCount = 16;
  static constexpr std::size_t BatchBytes = 4096;
  static constexpr std::size_t HandOffBatches = 16;

  TShard& ShardOfThisThread();
  // Moves every shard's batch to the ready batches; FWriterLock held.
  void GatherShards();
  void RunWriter();
  // Writes aBatch, after the line that tells of lines dropped before it.
  void WriteBatch(const std::string& aBatch);

  const TWrite FWrite;
  const std::chrono::milliseconds FFlushInterval;
  std::atomic<std::size_t> FBufferBytes;
  // Bytes of lines in shards and ready batches, not yet written.
  std::atomic<std::size_t> FHeldBytes{0};
  std::atomic<std::uint64_t> FDroppedLines{0};
  std::uint64_t FReportedDroppedLines = 0;  // the writer thread's
  std::array<TShard, ShardCount> FShards;
  std::mutex FWriterLock;
  std::condition_variable FWriterWake;
  std::condition_variable FWritten;
  // Guarded by FWriterLock:
  std::list<std::string> FReady;   // full batches, oldest first
  std::uint64_t FFlushesAsked = 0;
  std::uint64_t FFlushesDone = 0;  // every line gathered before the ask is written
  bool FStopping = false;
  std::thread FWriter;
};

// The log of this process, on standard output or in its file
// (WriteAccessLogOutput, Standard.Output.h).
TAccessLog& HostAccessLog();
