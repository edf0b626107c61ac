/*
 * Runs connections directly on the accepted socket, with HTTP/2 reported unavailable and no
 * parking however long one waits for its next request.
 */
#include "platform/http/HTTP.Connection.h"

#include "platform/http/HTTP.Connection.Impl.h"

const std::optional<std::chrono::milliseconds> HTTPIdleParkAfter = std::nullopt;
const bool HTTP2Available = false;

template class THTTPConnection<THTTPSocket>;

void StartHTTPConnection(THTTPSocket&& aSocket, THTTPConnectionRegistry& aRegistry,
                         const boost::asio::ip::address& aPeer) {
  StartHTTPConnectionOn(std::move(aSocket), aRegistry, aPeer);
}
