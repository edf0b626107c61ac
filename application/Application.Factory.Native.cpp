/*
 * Drives the platform's application object through initialise, create and run, for a window or a
 * service program. The dual application settles on one of the two while it is constructed, and its
 * later calls go to that one. The service name is worked out before the state queries, which ask
 * by name.
 */
#include "application/Application.Factory.Native.h"

#include <utility>

#include "contracts/Desktop.Contract.h"
#include "contracts/Service.Contract.h"

void TApplication_Form::Run() {
  IDesktopApplication& application = DesktopApplication();
  application.Initialize();
  application.CreateForm(FInstanceClass);
  application.Run();
}

void TApplication_WinService::Run() {
  IServiceApplication& application = ServiceApplication();
  // A delayed Initialize is left to Run, except when installing, which initialises here
  // regardless.
  if (!application.GetDelayInitialize() || application.GetInstalling()) application.Initialize();
  application.CreateForm(FInstanceClass);
  application.Run();
}

// aWinServiceApp must not be null, even if the window wins: the condition reads it before either
// pointer is moved.
TApplication_Dual_Form_Service::TApplication_Dual_Form_Service(std::shared_ptr<IApplication> aFormApp,
                                                               std::shared_ptr<IApplication> aWinServiceApp,
                                                               const TCommandLine& aCommandLine,
                                                               const TServiceStateQuery& aServiceState)
    : FActiveApp(ShouldRunAsForm(*aWinServiceApp, aCommandLine, aServiceState) ? std::move(aFormApp)
                                                                                   : std::move(aWinServiceApp)) {}

bool TApplication_Dual_Form_Service::ShouldRunAsForm(const IApplication& aWinServiceApp,
                                                     const TCommandLine& aCommandLine,
                                                     const TServiceStateQuery& aServiceState) {
  const TComponentClass* serviceClass = aWinServiceApp.GetInstanceClass();
  const std::string_view className = serviceClass != nullptr ? serviceClass->ClassName : std::string_view();
  // The guard matters because substr(1) throws on an empty name; "TFoo" gives "Foo".
  const std::string defaultServiceName(className.empty() ? className : className.substr(1));
  // Every platform this host builds for has a service manager, so only "a"
  // forces the window here.
  if (aCommandLine.HasSwitch("a")) return true;
  // "/name:Blue" gives "VarnAppServer_Blue"; a bare "/name" gives "VarnAppServer_", not the
  // default.
  const std::optional<std::string> instanceName = aCommandLine.SwitchValue("name");
  const std::string serviceName = instanceName ? "VarnAppServer_" + *instanceName : defaultServiceName;
  if (aCommandLine.HasSwitch("install") || aCommandLine.HasSwitch("uninstall") || aCommandLine.HasSwitch("console")) {
    return false;
  }
  // Asked first, since a failed running query gives false and would open the window in a started
  // service.
  if (aServiceState.IsServiceProcess(serviceName)) return false;
  return !aServiceState.IsServiceRunning(serviceName);
}

TServiceStateQuery TApplication_Dual_Form_Service::DefaultServiceStateQuery() {
  // The order must match the struct's members; both have the same type, so a swap would still
  // compile.
  return {[](const std::string& aServiceName) { return IsServiceProcess(aServiceName); },
          [](const std::string& aServiceName) { return IsServiceRunning(aServiceName); }};
}
