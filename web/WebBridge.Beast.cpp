#include "web/WebBridge.Beast.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "framework/Errors.h"
#include "framework/Platform.h"
#include "platform/methods/HTTP.Method.Call.h"
#include "platform/methods/HTTP.Method.Dispatcher.h"
#include "platform/methods/HTTP.Method.REST.h"
#include "platform/methods/HTTP.Method.Tunnel.h"
#include "platform/methods/Session.Manager.h"
#include "platform/web/Web.Cross.Origin.Policy.h"
#include "web/AppServer.Access.Log.h"
#include "web/AppServer.Drain.h"
#include "web/AppServer.Host.Endpoints.h"
#include "web/AppServer.Metrics.h"
#include "web/AppServer.Settings.h"
#include "web/Library.Search.h"

namespace {

// The method server's paths and the host's readable endpoints.
TCrossOriginPaths HostCrossOriginPaths() {
  const std::string serverContext = std::string("/").append(ServerContext);
  return {.RESTPrefix = std::string(serverContext).append(RESTContext),
          .RESTMarker = std::string(ServerContext).append(RESTContext),
          .RESTMethods = std::string(RESTVerbs),
          .TunnelPath = std::string(serverContext).append(TunnelPath),
          .TunnelMarker = std::string(ServerContext).append(TunnelPath),
          .TunnelMethods = std::string(TunnelVerbs),
          .IsCrossOriginTunnelCall = IsCrossOriginTunnelCall,
          .AllowedHeaders = std::string("Content-Type, ").append(SessionHeader),
          .ReadablePaths = CrossOriginEndpointPaths()};
}

}  // namespace

TWebBridge_Beast::TWebBridge_Beast(const TComponentClass* aWebModuleClass, int aPort)
    : FHandler(*WebRequestHandler()) {
  if (aPort < 0 || aPort > 65535) {
    throw EAppServerError("Cannot listen on port " + std::to_string(aPort) + ": a TCP port lies between 0 and 65535");
  }
  FHandler.SetWebModuleClass(aWebModuleClass);
  const THostEndpointOptions options = GetHostEndpointOptions();
  if (options.AccessLog) {
    FAccessLog = &HostAccessLog();
    FAccessLog->SetBufferBytes(options.AccessLogBufferBytes);
  }
  FBridge = std::make_unique<THTTPBridgeServer>(FHandler, HostHTTPStatistics(), FAccessLog,
                                                std::make_shared<const TCrossOriginPolicy>(HostCrossOriginPaths()));
  FBridge->GetBindings().clear();
  // The process's settings: its addresses and limits are the server's
  // defaults, which clearing the bindings at teardown keeps for the next start.
  const THostSettings settings = GetHostSettings();
  FBridge->SetDefaultAddresses(settings.Addresses);
  FBridge->SetDefaultPort(static_cast<std::uint16_t>(aPort));
  FBridge->GetLimits() = settings.Limits;
  if (const THostTlsSettings& tls = settings.Tls; tls.Enabled()) {
    FBridge->SetTlsCredentials(THTTPTlsCredentials{tls.Certificate, tls.Key});
    FBridge->SetDefaultTlsPort(tls.GetPort());
    FBridge->SetDefaultPlain(!tls.Only);
    FBridge->SetTlsReloadReport([](bool aLoaded, const std::string& aMessage) {
      (aLoaded ? std::cout : std::cerr) << "appserver-host: " << aMessage << std::endl;
    });
  }
  // A health check still reads the state it asks for while a stop drains.
  if (options.Health) FBridge->GetLimits().StopAnswers = {StoppingHealthAnswer()};
  try {
    FBridge->SetActive(true);
  } catch (const EListenPermissionDenied& error) {
    throw EAppServerError(std::string(error.what()) + ". " +
                          ListenPermissionAdvice(ExecutablePath(), CapabilityKeepsLibrariesFound()));
  } catch (const EAppServerError& error) {
    // The server words a taken port alike on every platform.
    if (!std::string_view(error.what()).ends_with(": Address already in use")) throw;
    throw EAppServerError(std::string(error.what()) + ". " + PortTakenAdvice(static_cast<std::uint16_t>(aPort)));
  }
  if (settings.Tls.Enabled()) FTlsReload = OnReload([this] { ReloadTlsCredentials(); });
}

void TWebBridge_Beast::ReloadTlsCredentials() noexcept {
  try {
    FBridge->ReloadTlsCredentials();
    std::cout << "appserver-host: read the TLS certificate and key again" << std::endl;
  } catch (const std::exception& error) {
    std::cerr << "appserver-host: cannot read the TLS files again: " << error.what()
              << "; the ones read before stay in use" << std::endl;
  }
}

std::string PortTakenAdvice(std::uint16_t aPort) {
  return "Another program listens on it; stop that one, or choose another port with \"/port\" (for example /port " +
         std::to_string(aPort == 8080 ? 8081 : 8080) + ").";
}

std::string ListenPermissionAdvice(const std::filesystem::path& aExecutable, bool aCapabilityKeepsLibrariesFound) {
  const std::string capability =
      aCapabilityKeepsLibrariesFound
          ? ", or grant the executable the capability: sudo setcap cap_net_bind_service=+ep " + aExecutable.string()
          : "";
  return "Ports below 1024 take a privilege. To serve on one, run the host as the service (install it with "
         "\"/install\"; its unit may bind such ports)" +
         capability + "; or choose a port of 1024 or above with \"/port\" (for example /port 8080).";
}

TWebBridge_Beast::~TWebBridge_Beast() {
  // A reload that runs now ends first; none starts on a server that stops.
  FTlsReload = TReloadHook();
  // Listening ends and requests are refused first, and the calls in flight
  // get the grace, so that no call still under way can leave a session or a
  // module behind the steps that end them.
  FBridge->BeginStop();
  if (TSessionManager* sessions = TSessionManager::Current()) sessions->TerminateAllSessions();
  EndHostDrain();
  FHandler.FreeWebModules();
  // Closes the connections; a call that outlasted the grace is abandoned,
  // and its module is freed when it returns.
  FBridge->SetActive(false);
  // The last lines go out before the bridge is gone: a process that ends
  // next would lose them.
  if (FAccessLog != nullptr) FAccessLog->Flush();
  FBridge->GetBindings().clear();
  FHandler.SetWebModuleClass(nullptr);
  FBridge.reset();
}
