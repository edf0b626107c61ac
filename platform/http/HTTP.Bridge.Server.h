// The embedded HTTP/1.1 server: listens on its bindings (or on its default
// addresses, every IPv4 and IPv6 address unless named, at the default port), reads requests with explicit limits and
// deadlines, and hands each one to the request handler it was built with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "contracts/Cross.Origin.Contract.h"
#include "contracts/Web.Contract.h"
#include "framework/Errors.h"
#include "platform/http/HTTP.Server.Limits.h"
#include "platform/http/HTTP.Server.Statistics.h"

// One address and port to listen on. Address is an IP address in its
// standard notation (ParseIPAddress); empty means every IPv4 and IPv6
// address. Port 0 asks the system for a free port.
struct THTTPBinding {
  std::string Address;
  std::uint16_t Port = 0;
};

class THTTPBridgeServerImpl;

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

  // true: binds every listening socket and starts serving; raises
  // EAppServerError naming the port and the system's reason when a bind
  // fails, leaving nothing listening from this attempt.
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
  // The port actually bound by the first listening socket (useful when the
  // default port is 0); 0 while inactive.
  std::uint16_t GetListeningPort() const;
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
  THTTPServerLimits FLimits;
  std::unique_ptr<THTTPBridgeServerImpl> FImpl;
};
