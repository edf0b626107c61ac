// What the HTTP server accepts from a client and how it answers by itself:
// the server is configured with them, and each connection reads them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What a stop answers at one path (THTTPServerLimits::StopAnswers).
struct THTTPStopAnswer {
  std::string Path;
  std::string Body;
};

// What the server accepts from a client before it refuses the request, who
// it takes the client to be, and how it answers by itself. The defaults are
// the documented ones (docs/http-limits.md).
struct THTTPServerLimits {
  // Request line and header fields together, in bytes; beyond it: 431.
  std::size_t HeaderLimit = 16 * 1024;
  // Request body, in bytes; beyond it: 413. Chunk data only, when chunked.
  std::uint64_t BodyLimit = 8 * 1024 * 1024;
  // One chunk-size line of a chunked body with its extensions and CRLF, in
  // bytes (leading zeros count); beyond it: 400. The trailer fields
  // together have HeaderLimit; beyond it: 431.
  std::size_t ChunkLineLimit = 4 * 1024;
  // Time a client has to send the complete header of a request, counted
  // from its first byte; beyond it the connection is closed.
  std::chrono::milliseconds HeaderDeadline = std::chrono::seconds(10);
  // Time a client has to send the complete body once the header is read.
  std::chrono::milliseconds BodyDeadline = std::chrono::seconds(30);
  // Time a client has to take in one response before the connection is closed.
  std::chrono::milliseconds ResponseDeadline = std::chrono::seconds(30);
  // Time a client of a TLS listener has for the handshake, from its accept
  // on; beyond it the connection is closed.
  std::chrono::milliseconds TlsHandshakeDeadline = std::chrono::seconds(10);
  // Time a kept-alive connection may wait for the first byte of its next request.
  std::chrono::milliseconds KeepAliveIdle = std::chrono::seconds(30);
  // Time a connection that the server ends keeps reading and dropping what
  // the client still sends, so that the client reads the last answer
  // instead of a reset.
  std::chrono::milliseconds Linger = std::chrono::seconds(2);
  // Time the calls in flight get to finish once a stop has begun; then the
  // stop completes and a call still running is abandoned. Read when the stop
  // begins.
  std::chrono::milliseconds ShutdownGrace = std::chrono::seconds(10);
  // Responses waiting to be written on one connection before reading pauses
  // (at least 1).
  std::size_t PipelineLimit = 16;
  // Bytes of responses waiting to be written on one connection beyond which
  // reading pauses, so that a client that pipelines calls with large
  // answers and never reads holds at most this much (plus the one answer
  // that went beyond it, which is still sent whole).
  std::size_t PipelineByteLimit = 4 * 1024 * 1024;
  // Threads that run requests in all, helpers lent to blocked lanes
  // included (never fewer than IoThreads). A slow handler holds one of them;
  // requests on other connections keep being served by the others.
  std::size_t MaxWorkers = 512;
  // Lanes: network threads, each serving its share of the connections and
  // running their handlers inline; 0 means one per processor this process
  // may run on (UsableProcessorCount), not per processor of the machine.
  std::size_t IoThreads = 0;
  // The reverse proxies, by IP address, whose X-Forwarded-For names the
  // client (TWebRequest::ClientAddress); any other peer is its own client.
  // An entry that is not an IP address makes activation fail.
  std::vector<std::string> TrustedProxies;
  // The bodies of the 503 a stop answers at particular paths, in place of
  // the error: a request for Path (exactly) gets Body, JSON text, so that a
  // health check reads the state it asks for. Whoever builds the server
  // names them; the server knows none.
  std::vector<THTTPStopAnswer> StopAnswers;
  // Calls that one client (an IPv4 address or an IPv6 /64) may have running
  // at once, so that one client cannot hold every thread; its further calls
  // get 503 with Retry-After. 0 means a quarter of MaxWorkers.
  std::size_t MaxWorkersPerClient = 0;
  // Connections that one client (the peer: an IPv4 address or an IPv6 /64)
  // may have open at once; a request on a connection beyond it gets 503
  // with Retry-After and the connection is closed. Trusted proxies are
  // exempt.
  std::size_t MaxConnectionsPerClient = 16384;
  // Bytes that all connections together may hold for their clients: the
  // answers waiting to be written and the bodies being read, each body
  // twice (its declared length from its header on), for the call that is
  // made of it and builds its answer. Past it, connections with answers
  // waiting read no further request, and a call, or a body that would pass
  // it, gets 503 with Retry-After.
  std::size_t MemoryBudget = 512 * 1024 * 1024;
  // Whether answers go gzip'd to the clients that take it
  // (HTTP.Content.Coding.h: which answers).
  bool Compression = true;
  // Whether a client may speak HTTP/2: by prior knowledge on a plain port
  // (h2c, its first bytes the connection preface), and by ALPN "h2" over
  // TLS. Not in the Windows build, which has no HTTP/2 (HTTP2.Connection.h).
  bool Http2 = true;
  // Time a helper thread waits without work before it ends.
  std::chrono::milliseconds HelperIdleRelease = std::chrono::seconds(60);

  // The calls one client may have running: MaxWorkersPerClient, or a quarter
  // of MaxWorkers (at least 1) when it is 0.
  std::size_t GetClientShare() const {
    return MaxWorkersPerClient != 0 ? MaxWorkersPerClient : std::max<std::size_t>(MaxWorkers / 4, 1);
  }
};
