// The access log: one line per request the HTTP server answers, on standard
// output, so that the journal takes it when the host runs under systemd.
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
// ASCII, and the backslash, are written \xHH; a path beyond 1024 bytes is
// cut and ends in "...", so that every line fits in one atomic write. Each
// thread formats its lines into a buffer of its own and writes each with one
// system call. docs/observability.md documents the format.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http/HTTP.Server.Statistics.h"

// The line for aExchange answered at aNow, with its line feed.
void FormatAccessLogLine(const THTTPExchange& aExchange, std::chrono::system_clock::time_point aNow,
                         std::string& aLine);

class TAccessLog final : public IHTTPExchangeObserver {
 public:
  using TWrite = std::function<void(std::string_view aLine)>;
  // Writes each line through aWrite, from the thread that answered.
  explicit TAccessLog(TWrite aWrite);

  void OnExchange(const THTTPExchange& aExchange) noexcept override;

 private:
  const TWrite FWrite;
};

// The log of this process, on standard output.
TAccessLog& HostAccessLog();
