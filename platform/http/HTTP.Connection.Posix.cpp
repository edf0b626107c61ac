/*
 * Runs connections on a socket that tracks read readiness, parking idle ones after 500 ms and
 * accepting HTTP/2 on the same stream.
 */
#include "platform/http/HTTP.Connection.h"

#include "platform/http/HTTP.Readiness.Socket.Posix.h"

// The platform's socket carries HTTP/2 (HTTP2.Connection.Posix.cpp), so
// its connections look for the preface.
template <>
inline constexpr bool HTTP2ServedOn<THTTPReadinessSocket> = true;

#include "platform/http/HTTP.Connection.Impl.h"

const std::optional<std::chrono::milliseconds> HTTPIdleParkAfter = std::chrono::milliseconds(500);
const bool HTTP2Available = true;

// Instantiates the members here, where their definitions from the Impl header are visible.
template class THTTPConnection<THTTPReadinessSocket>;

void StartHTTPConnection(THTTPSocket&& aSocket, THTTPConnectionRegistry& aRegistry,
                         const boost::asio::ip::address& aPeer) {
  StartHTTPConnectionOn(THTTPReadinessSocket(std::move(aSocket)), aRegistry, aPeer);
}
