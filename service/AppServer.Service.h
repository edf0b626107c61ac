// The service module of the host: while the service runs it keeps one web
// bridge listening on the settings' port (80 by default) with the
// dispatcher module class; pausing or
// stopping frees it, continuing makes a new one. A drain, and a stop when
// the settings' drain.onStop asks, first drains the host's sessions
// (web/AppServer.Drain.h), saying on standard output how long it took. Several instances can be
// installed side by side, each named after its "name" switch.
#pragma once

#include <memory>

#include "contracts/Service.Contract.h"

class TWebBridge_Beast;

// The service's name when no "name" switch picks an instance: the one that
// "/install" without parameters installs.
inline constexpr const char* AppServerServiceName = "AppServerService";

class TAppServerService final : public TServiceModule {
 public:
  // Named "AppServerService", shown as "Varn Application Server", unless
  // the "name" switch picks an instance. Raises EAppServerError for a bad
  // instance name.
  TAppServerService();
  ~TAppServerService() override;

  TControlHandler GetServiceController() override;

 private:
  void ServiceStart(TServiceModule& aSender, bool& aStarted);
  void ServiceStop(TServiceModule& aSender, bool& aStopped);
  void ServicePause(TServiceModule& aSender, bool& aPaused);
  void ServiceContinue(TServiceModule& aSender, bool& aContinued);
  // Raises the bridge's error (the port taken, no permission) and then
  // leaves FController as it was.
  void StartServer();
  void StopServer();
  // Returns once the drain ends; nothing to drain while paused.
  void DrainServer();

  std::unique_ptr<TWebBridge_Beast> FController;
};

extern const TComponentClass* const AppServerServiceClass;
