/*
 * Instantiates the HTTP/2 connection code for the plain socket and the TLS stream, so that callers
 * can link against the declaration in HTTP2.Connection.h alone.
 */
#include "platform/http/HTTP2.Connection.Impl.h"

#include "platform/http/HTTP.Readiness.Socket.Posix.h"
#include "platform/http/HTTP.Tls.Stream.Posix.h"

template void StartHTTP2ConnectionOn<THTTPReadinessSocket>(THTTPReadinessSocket&&, std::string_view,
                                                           THTTPConnectionRegistry&, const boost::asio::ip::address&);
// Any further stream type needs its own instantiation, or its callers fail to link.
template void StartHTTP2ConnectionOn<THTTPTlsStream>(THTTPTlsStream&&, std::string_view, THTTPConnectionRegistry&,
                                                     const boost::asio::ip::address&);
