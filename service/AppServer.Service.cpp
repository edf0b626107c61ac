#include "service/AppServer.Service.h"

#include <filesystem>
#include <iostream>
#include <string>
#include <utility>

#include "platform/service/Service.Addon.h"
#include "web/AppServer.Drain.h"
#include "web/AppServer.Settings.h"
#include "web/AppServer.WebDispatcher.h"
#include "web/WebBridge.Beast.h"

namespace {

// Set by GetServiceController; the control handler is a plain function.
TAppServerService* ServiceInstance = nullptr;

void ServiceController(std::uint32_t aControlCode) { ServiceInstance->Controller(aControlCode); }

constexpr TComponentClass AppServerServiceComponentClass = ComponentClassOf<TAppServerService>("TAppServerService");

}  // namespace

const TComponentClass* const AppServerServiceClass = &AppServerServiceComponentClass;

TAppServerService::TAppServerService() : TServiceModule(AppServerServiceName, "Varn Application Server") {
  OnStart = [this](TServiceModule& aSender, bool& aStarted) { ServiceStart(aSender, aStarted); };
  OnStop = [this](TServiceModule& aSender, bool& aStopped) { ServiceStop(aSender, aStopped); };
  OnDrain = [this](TServiceModule&, bool&) { DrainServer(); StopServer(); };
  OnPause = [this](TServiceModule& aSender, bool& aPaused) { ServicePause(aSender, aPaused); };
  OnContinue = [this](TServiceModule& aSender, bool& aContinued) { ServiceContinue(aSender, aContinued); };
  TMultiServiceInstance::New(*this, "VarnAppServer_%s", "Varn Application Server (%s)");
  TInstallParameters::New(*this);
  // The installed service reads the file that the installing command named,
  // wherever it is started from.
  const THostSettings settings = GetHostSettings();
  std::vector<std::string> parameters = GetInstallParameters();
  if (settings.FileFromSwitch) parameters.insert(parameters.end(), {"/config", settings.File.string()});
  // And the TLS switches, the files as absolute paths; the service reads
  // the key from the copy that its service manager hands it, since only
  // root may read the key itself.
  const THostTlsSettings& tls = settings.Tls;
  if (!ProcessCommandLine().SettingValues("tls-port").empty()) {
    parameters.insert(parameters.end(), {"/tls-port", std::to_string(tls.GetPort())});
  }
  for (const auto& [name, file] : {std::pair{"tls-certificate", tls.Certificate}, std::pair{"tls-key", tls.Key}}) {
    if (!ProcessCommandLine().SettingValues(name).empty()) {
      parameters.insert(parameters.end(), {std::string("/") + name, file.string()});
    }
  }
  SetInstallParameters(std::move(parameters));
  if (tls.Enabled()) {
    SetCredentials({{std::string(TlsKeyCredential), tls.Key, true},
                    {std::string(TlsCertificateCredential), tls.Certificate, false}});
  }
  // A stop that drains takes up to the longest drain, then the calls' grace;
  // the service manager must not end the process before.
  if (settings.Drain.OnStop) {
    SetStopTimeout(std::chrono::ceil<std::chrono::seconds>(settings.Drain.Longest + settings.Limits.ShutdownGrace) +
                   std::chrono::seconds(30));
  }
}

// A bridge still running goes with the module, before anything it serves
// from can be unloaded.
TAppServerService::~TAppServerService() = default;

TServiceModule::TControlHandler TAppServerService::GetServiceController() {
  ServiceInstance = this;
  return &ServiceController;
}

void TAppServerService::ServiceStart(TServiceModule&, bool&) { StartServer(); }
void TAppServerService::ServiceStop(TServiceModule&, bool&) {
  if (GetHostSettings().Drain.OnStop) DrainServer();
  StopServer();
}
void TAppServerService::ServicePause(TServiceModule&, bool&) { StopServer(); }
void TAppServerService::ServiceContinue(TServiceModule&, bool&) { StartServer(); }

// Assigned only once the bridge listens: a failed start leaves none.
// Each start reads the same settings, so a continue serves where the start did.
void TAppServerService::StartServer() {
  FController = std::make_unique<TWebBridge_Beast>(AppServerWebModuleClass, GetHostSettings().Port);
}

void TAppServerService::StopServer() { FController.reset(); }

void TAppServerService::DrainServer() {
  if (!FController) return;
  const TDrainSettings settings = GetHostSettings().Drain;
  const TDrainResult drained = DrainHost(settings);
  const std::string took = std::to_string(drained.Took.count() / 1000) + "." +
                           std::to_string(drained.Took.count() % 1000 / 100) + " s";
  std::cout << GetDisplayName() << ": "
            << (drained.SessionsInUse == 0
                    ? "Drained in " + took + ": no session used for " +
                          std::to_string(settings.Idle.count()) + " ms"
                    : "Drain cut short after " + took + ", the longest drain: " +
                          std::to_string(drained.SessionsInUse) + " sessions still in use end now")
            << std::endl;
}
