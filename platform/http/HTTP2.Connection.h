// HTTP/2 (nghttp2's server session) on a connection's stream: by prior
// knowledge on a plain port (h2c, a connection whose first bytes are the
// preface) or by ALPN "h2" over TLS. Each stream is a TWebRequest, handed
// to the same request handler, with the same client identity, limits,
// cross-origin headers, own answers, statistics and observer as an HTTP/1.1
// request; the calls of one connection run at once, each on a thread of
// the connection's lane (which the pool lends helpers to once its threads
// all wait in calls), off the connection's strand, and their answers come
// back to it. The Windows build has no nghttp2, so no HTTP/2.
//
// The limits, beside the server's (THTTPServerLimits), are the ones below;
// each breach by a client ends its connection with GOAWAY
// (ENHANCE_YOUR_CALM for floods, COMPRESSION_ERROR or PROTOCOL_ERROR as
// nghttp2 finds them), or, for a stream that keeps its answer waiting past
// ResponseDeadline or its request past HeaderDeadline or BodyDeadline, that
// stream with RST_STREAM CANCEL. docs/http2.md documents them.
// The definitions are in HTTP2.Connection.Impl.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/asio/ip/address.hpp>

class THTTPConnectionRegistry;

// THTTPExchange::Protocol of a stream's answer.
inline constexpr std::string_view HTTP2Protocol = "HTTP/2.0";

// Whether this build serves HTTP/2 at all: not the Windows one. Defined in
// HTTP.Connection.Posix.cpp and HTTP.Connection.Win32.cpp.
extern const bool HTTP2Available;

// What a client says first on an HTTP/2 connection.
inline constexpr std::string_view HTTP2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct THTTP2Limits {
  // Streams a client may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS),
  // and calls of one connection that run at once: the requests of streams
  // reset while their call ran count until it returns, and further
  // complete requests wait for one to end.
  static constexpr std::uint32_t MaxConcurrentStreams = 100;
  // The window the client may send a stream's body into
  // (SETTINGS_INITIAL_WINDOW_SIZE), and the connection's for all streams.
  static constexpr std::int32_t StreamWindow = 256 * 1024;
  static constexpr std::int32_t ConnectionWindow = 1024 * 1024;
  // Frames that carry no request (PING, SETTINGS, PRIORITY, RST_STREAM,
  // DATA that is empty and ends nothing): a bucket of Burst, refilled at
  // Rate a second; a client that empties it is flooding.
  static constexpr double ControlFrameBurst = 1000;
  static constexpr double ControlFrameRate = 100;
  // RST_STREAM from the client, nghttp2's own bucket (rapid reset).
  static constexpr std::uint64_t ResetBurst = 1000;
  static constexpr std::uint64_t ResetRate = 33;
  // CONTINUATION frames after one HEADERS frame.
  static constexpr std::size_t MaxContinuations = 8;
  // SETTINGS ACKs and PING ACKs waiting to be written. Reading pauses while
  // the client does not take what is written, and one read holds fewer
  // frames than this, so the control frame budget ends a flood first.
  static constexpr std::size_t MaxOutboundAcks = 1000;
  // Entries in one SETTINGS frame.
  static constexpr std::size_t MaxSettingsEntries = 32;
};

// Whether connections on TStream may become HTTP/2 ones: true for the
// platform's socket (HTTP.Connection.Posix.cpp) and the TLS stream, which
// instantiate StartHTTP2ConnectionOn for themselves; false for a stream of
// tests, and everywhere on Windows.
template <class TStream>
inline constexpr bool HTTP2ServedOn = false;

// Serves aStream, connected and non-blocking, as an HTTP/2 connection of
// aRegistry's, on its executor (a strand of a lane); aAlreadyRead are the
// bytes that came before the hand-over, the preface first. The stream is
// what THTTPConnection's is (HTTP.Connection.h), its executor a
// THTTPExecutor.
template <class TStream>
void StartHTTP2ConnectionOn(TStream&& aStream, std::string_view aAlreadyRead, THTTPConnectionRegistry& aRegistry,
                            const boost::asio::ip::address& aPeer);
