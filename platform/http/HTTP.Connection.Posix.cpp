#include "platform/http/HTTP.Connection.h"

#include "platform/http/HTTP.Connection.Impl.h"
#include "platform/http/HTTP.Readiness.Socket.Posix.h"

const std::optional<std::chrono::milliseconds> HTTPIdleParkAfter = std::chrono::milliseconds(500);

template class THTTPConnection<THTTPReadinessSocket>;

void StartHTTPConnection(THTTPSocket&& aSocket, THTTPConnectionRegistry& aRegistry,
                         const boost::asio::ip::address& aPeer) {
  StartHTTPConnectionOn(THTTPReadinessSocket(std::move(aSocket)), aRegistry, aPeer);
}
