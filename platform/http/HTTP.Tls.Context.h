// TLS for the HTTP server: a listener's credentials, loaded into a context
// that every handshake of the listener shares until they are loaded again.
// On Linux with OpenSSL (HTTP.Tls.Context.Posix.cpp); the Windows build has
// no TLS and refuses credentials (HTTP.Tls.Context.Win32.cpp).
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "platform/http/HTTP.Connection.h"
#include "platform/http/HTTP.Tls.Credentials.h"

// Loaded credentials and the TLS settings every connection gets. A
// connection keeps the context it began its handshake with, when the
// listener has loaded others since.
class THTTPTlsContext {
 public:
  virtual ~THTTPTlsContext() = default;
  // What the files are like now (device, inode, size, modification time),
  // and what they were like when this was loaded: when the two differ, the
  // files have changed and are worth loading again. Any thread.
  virtual std::string StampFiles() const = 0;
  virtual const std::string& GetLoadedStamp() const = 0;
  // Shakes hands on an accepted socket, on the executor it runs on, within
  // THTTPServerLimits::TlsHandshakeDeadline, and serves the connection once
  // that is done. The handshake counts as a connection of its client, and
  // a stop closes it. On the socket's executor.
  virtual void StartConnection(THTTPSocket&& aSocket, THTTPConnectionRegistry& aRegistry,
                               const boost::asio::ip::address& aPeer) const = 0;
};

// Loads aCredentials; raises EAppServerError naming the file and the
// reason: a private key file that others may read or that a stranger
// owns (with the fix), a file that does not parse, a key that does not
// match the certificate, and in the Windows build, any credentials.
// aOfferHttp2: ALPN offers "h2" before "http/1.1", and a connection that
// takes it is served as HTTP/2 (HTTP2.Connection.h).
std::shared_ptr<const THTTPTlsContext> LoadHTTPTlsContext(const THTTPTlsCredentials& aCredentials, bool aOfferHttp2);

// Why this build serves no TLS, in a sentence; nullptr where it does.
extern const char* const HTTPTlsUnavailable;
