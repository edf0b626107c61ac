// The embedded HTTP/1.1 server: listens on its bindings (or on its default
// addresses, every IPv4 and IPv6 address unless named, at the default port,
// and with TLS at the default TLS port when one is set), reads requests with
// explicit limits and deadlines, and hands each one to the request handler it
// was built with.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "contracts/Cross.Origin.Contract.h"
#include "contracts/Web.Contract.h"
#include "framework/Errors.h"
#include "platform/http/HTTP.Server.Limits.h"
#include "platform/http/HTTP.Server.Statistics.h"
#include "platform/http/HTTP.Tls.Context.h"

// One address and port to listen on. Address is an IP address in its
// standard notation (ParseIPAddress); empty means every IPv4 and IPv6
// address. Port 0 asks the system for a free port. Tls: the clients shake
// hands first, with the server's TLS credentials.
struct THTTPBinding {
  std::string Address;
  std::uint16_t Port = 0;
  bool Tls = false;
};

class THTTPBridgeServerImpl;
class THTTPTlsCredentialStore;

// Told of every reload of the TLS credentials that the server made by
// itself, their files having changed: whether they were loaded, and what
// happened, in a sentence (the error when they were not: the old ones are
// kept). On the server's listening thread; must not raise.
using THTTPTlsReloadReport = std::function<void(bool aLoaded, const std::string& aMessage)>;

// The system refused this process a port it asked to listen on (on Linux a
// port below 1024 without the right to bind it). Whoever starts the server
// knows how the user may get that right, and says so.
class EListenPermissionDenied : public EAppServerError {
 public:
  using EAppServerError::EAppServerError;
};

// Created with no owner. Configure bindings, default port and limits while
// inactive; SetActive runs on the caller's thread, requests run on the
// server's own threads.
class THTTPBridgeServer {
 public:
  // Every request goes to aHandler, on the server's threads; it must outlive
  // the server. The server counts into aStatistics (into its own when none
  // is given) and tells aObserver, when given, of every request it answers.
  // aCrossOrigin, when given, adds the cross-origin headers to every answer,
  // its own refusals included; without it no answer carries one. It is
  // shared, as a call that a stop abandoned still has its answer given to
  // the policy when it returns. The observer must outlive the server.
  explicit THTTPBridgeServer(IWebRequestHandler& aHandler, std::shared_ptr<THTTPServerStatistics> aStatistics = nullptr,
                             IHTTPExchangeObserver* aObserver = nullptr,
                             std::shared_ptr<const ICrossOriginPolicy> aCrossOrigin = nullptr);
  // Deactivates the server when it is active.
  ~THTTPBridgeServer();
  THTTPBridgeServer(const THTTPBridgeServer&) = delete;
  THTTPBridgeServer& operator=(const THTTPBridgeServer&) = delete;

  // The addresses to listen on; empty means the default addresses at the
  // default port.
  std::vector<THTTPBinding>& GetBindings();
  void SetDefaultPort(std::uint16_t aPort);
  std::uint16_t GetDefaultPort() const;
  // IP addresses listened on without bindings; empty (the default) means
  // every IPv4 and IPv6 address. Clearing the bindings keeps them.
  void SetDefaultAddresses(std::vector<std::string> aAddresses);
  const std::vector<std::string>& GetDefaultAddresses() const;
  // Read when the server is activated; changes while active take effect at
  // the next activation.
  THTTPServerLimits& GetLimits();

  // The credentials of the TLS listeners, read when the server is activated;
  // none (the default) allows no TLS listener. While inactive. The Windows
  // build raises EAppServerError for any, as it has no TLS.
  void SetTlsCredentials(std::optional<THTTPTlsCredentials> aCredentials);
  // The default addresses listen with TLS at this port too (none: they do
  // not, the default); and with plain HTTP at the default port unless
  // SetDefaultPlain(false). While inactive; bindings, when given, say for
  // themselves.
  void SetDefaultTlsPort(std::optional<std::uint16_t> aPort);
  void SetDefaultPlain(bool aPlain);
  // Reads the TLS credentials again: new handshakes use the new ones, the
  // connections that shook hands keep theirs. Raises EAppServerError, as
  // activation does, and then the old ones stay. Nothing to do while
  // inactive or without credentials. Any thread. The server also does it by
  // itself when their files change (looked at once a second), and tells
  // aReport of it, when given (SetTlsReloadReport, while inactive).
  void ReloadTlsCredentials();
  void SetTlsReloadReport(THTTPTlsReloadReport aReport);

  // true: loads the TLS credentials when there are, binds every listening
  // socket and starts serving; raises EAppServerError naming the port and
  // the system's reason when a bind fails, or the file and the reason when
  // the credentials cannot be used or a TLS listener has none, leaving
  // nothing listening from this attempt.
  // false: stops (begins the stop when BeginStop has not), lets the
  // connections finish their answers until ShutdownGrace has passed since
  // the stop began, then closes every connection. A handler call still
  // running is abandoned: its answer is discarded when it returns, and its
  // thread, which cannot be interrupted, is left to finish it.
  void SetActive(bool aActive);
  bool GetActive() const;
  // Begins a stop: closes the listening sockets at once, answers every
  // request that arrives from now on with 503 and Connection: close, closes
  // idle connections, then waits until no handler call runs any more or
  // ShutdownGrace has passed. Once the grace has passed, the calls still
  // running are abandoned and their connections closed, so no answer from
  // now on reaches a client. Does nothing while inactive or once a stop has
  // begun. SetActive(false) completes the stop.
  void BeginStop();
  // The port actually bound by the first listening socket without TLS
  // (useful when the default port is 0), and by the first with TLS; 0 while
  // inactive or when there is none.
  std::uint16_t GetListeningPort() const;
  std::uint16_t GetListeningTlsPort() const;
  // What the server has counted, over all its activations. Any thread.
  const THTTPServerStatistics& GetStatistics() const { return *FStatistics; }

 private:
  IWebRequestHandler& FHandler;
  const std::shared_ptr<THTTPServerStatistics> FStatistics;
  IHTTPExchangeObserver* const FObserver;
  const std::shared_ptr<const ICrossOriginPolicy> FCrossOrigin;
  std::vector<THTTPBinding> FBindings;
  std::uint16_t FDefaultPort = 80;
  std::vector<std::string> FDefaultAddresses;
  std::optional<std::uint16_t> FDefaultTlsPort;
  bool FDefaultPlain = true;
  std::optional<THTTPTlsCredentials> FTlsCredentials;
  THTTPTlsReloadReport FTlsReloadReport;
  THTTPServerLimits FLimits;
  std::unique_ptr<THTTPBridgeServerImpl> FImpl;
  // The active server's credentials, for reloads from any thread.
  mutable std::mutex FTlsMutex;
  std::shared_ptr<THTTPTlsCredentialStore> FTls;
};
