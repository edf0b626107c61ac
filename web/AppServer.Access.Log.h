// The access log: one line per request the HTTP server answers, on standard
// output; a service under systemd writes it to a file of its logs directory
// instead (Standard.Output.h), which keeps up where the journal would drop
// lines past its rate limit.
//
//   2026-12-21T03:04:05.123Z 192.0.2.7 GET /appserver/rest/TEcho/Echo/hi 200 22 0.000153 1a2b3c4d
//
// Fields, separated by one space, "-" for one that is unknown or empty:
// the time the answer was queued (UTC, milliseconds), the client address
// (TWebRequest::ClientAddress: a trusted proxy's X-Forwarded-For, else the
// peer), the method, the path without its query, the status, the bytes of
// the body sent, the seconds since the request's first byte (microseconds),
// and the first 8 characters of the session id the answer carries, never
// the whole id. Bytes of the method, address and path outside printable
// ASCII, and the backslash, are written \xHH; an address or method beyond
// 64 characters so written, a path beyond 1024, is cut and ends in "...".
// docs/observability.md documents the format.
//
// Each thread formats its lines in a buffer of its own and adds them to its
// shard's batch; a batch is written with one call once the next line would
// take it past 4096 bytes (one atomic write on a pipe), and by a flusher
// every flush interval. So a request costs no system call and no lock that
// other threads wait for, and a line is out at most one interval after its
// answer.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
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
  // Gets whole lines, one or more at a time, from any thread.
  using TWrite = std::function<void(std::string_view aLines)>;
  explicit TAccessLog(TWrite aWrite, std::chrono::milliseconds aFlushInterval = std::chrono::milliseconds(100));
  // Stops the flusher and writes what is pending.
  ~TAccessLog() override;
  TAccessLog(const TAccessLog&) = delete;
  TAccessLog& operator=(const TAccessLog&) = delete;

  void OnExchange(const THTTPExchange& aExchange) noexcept override;
  // Writes every line gathered so far. Any thread.
  void Flush() noexcept;

 private:
  struct alignas(64) TShard {
    std::mutex Lock;
    std::string Pending;
  };
  static constexpr std::size_t ShardCount = 16;
  static constexpr std::size_t BatchBytes = 4096;

  TShard& ShardOfThisThread();
  // Takes the shard's batch and writes it, outside the shard's lock.
  void WriteOut(TShard& aShard, std::string& aBatch) noexcept;
  void RunFlusher();

  const TWrite FWrite;
  const std::chrono::milliseconds FFlushInterval;
  std::array<TShard, ShardCount> FShards;
  std::mutex FFlusherLock;
  std::condition_variable FFlusherWake;
  bool FStopping = false;  // guarded by FFlusherLock
  std::thread FFlusher;
};

// The log of this process, on standard output or in its file
// (WriteAccessLogOutput, Standard.Output.h).
TAccessLog& HostAccessLog();
