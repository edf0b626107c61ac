// The web bridge: the one object whose existence means the server listens.
// Creating it points the web request handler at a module class and starts
// the embedded HTTP server on a port, with the addresses and limits of the
// process's settings (web/AppServer.Settings.h); destroying it stops listening, gives
// the calls in flight the server's grace, ends every session, frees the
// pooled modules and stops the server. Its server counts into the process's
// statistics (AppServer.Metrics.h), answers with the host's cross-origin
// policy (the method paths and the readable endpoints) and, unless
// switched off, writes the access log (AppServer.Access.Log.h). With TLS
// settings it serves HTTPS too, and the service's reload
// (framework/Reload.h) reads the certificate and key again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "contracts/Component.h"
#include "contracts/Web.Contract.h"
#include "framework/Reload.h"
#include "platform/http/HTTP.Bridge.Server.h"

class TAccessLog;

// What a user may do when the system refuses the host a port (EACCES):
// serve as the service, whose unit may bind ports below 1024, grant
// aExecutable (the real file, links resolved) the capability to bind them
// when aCapabilityKeepsLibrariesFound (Library.Search.h: else the capability
// would keep it from starting), or choose another port. Only a POSIX system
// keeps such ports for privileged processes; Windows reports a port it
// refuses as in use (HTTP.Bridge.Server.cpp), so this is not met there.
std::string ListenPermissionAdvice(const std::filesystem::path& aExecutable, bool aCapabilityKeepsLibrariesFound);

// What a user may do when another program listens on aPort: stop it, or
// serve on another port.
std::string PortTakenAdvice(std::uint16_t aPort);

class TWebBridge_Beast {
 public:
  // Raises EAppServerError when aPort is not a TCP port (0 asks the system
  // for a free one) and the server's bind error when it cannot listen, with
  // ListenPermissionAdvice when the system refused the port and
  // PortTakenAdvice when another program listens on it; a
  // failed construction leaves running bridges, their sessions and modules
  // untouched.
  TWebBridge_Beast(const TComponentClass* aWebModuleClass, int aPort);
  // Closes the listening sockets and refuses new requests, lets the calls
  // in flight finish within the server's ShutdownGrace, then ends the
  // sessions and a drain (AppServer.Drain.h), frees the modules, and stops
  // and frees the server. Returns
  // within the grace and about a second, however long a call runs: a call
  // still running then is abandoned.
  ~TWebBridge_Beast();
  TWebBridge_Beast(const TWebBridge_Beast&) = delete;
  TWebBridge_Beast& operator=(const TWebBridge_Beast&) = delete;

  THTTPBridgeServer& GetBridge() { return *FBridge; }

 private:
  // The reload: a failure is reported, and the files read before serve on.
  void ReloadTlsCredentials() noexcept;

  // The process-wide handler: the server hands it every request.
  IWebRequestHandler& FHandler;
  TAccessLog* FAccessLog = nullptr;  // nullptr when switched off
  std::unique_ptr<THTTPBridgeServer> FBridge;
  TReloadHook FTlsReload;  // none without TLS
};
