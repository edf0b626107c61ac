#include "service/AppServer.Service.Manager.fm.h"

#include <string>

#include "contracts/Service.Contract.h"
#include "framework/Catalog.h"
#include "framework/Errors.h"
#include "framework/Platform.h"
#include "platform/shell/Shell.App.h"
#include "service/AppServer.Service.h"
#include "service/AppServer.Service.Manager.fm.Layout.h"
#include "web/AppServer.Settings.h"
#include "web/AppServer.WebDispatcher.h"
#include "web/WebBridge.Beast.h"

TfmAppServerServiceManager::TfmAppServerServiceManager() : TForm(ServiceManagerDesign) {
  // These names must match the layout tables. The install and uninstall buttons are reached
  // through their actions, not as Button3 and Button4.
  SetEventHandler("Button1", [this] { Button1Click(); });
  SetEventHandler("Button2", [this] { Button2Click(); });
  SetEventHandler("actInstallService", [this] { actInstallServiceExecute(); });
  SetEventHandler("actUninstallService", [this] { actUninstallServiceExecute(); });
}

// Defined here, where TWebBridge_Beast is a complete type: the header just declares it, and
// unique_ptr needs the full type to delete it.
TfmAppServerServiceManager::~TfmAppServerServiceManager() = default;

void TfmAppServerServiceManager::FormCreate() {
  TServerMethodFactory::Instance().ForEach(
      [this](const std::string& aName, const IServerMethodFactory&) { AddListItem("ListBox1", aName); });
  ShowStatus();
}

void TfmAppServerServiceManager::Button1Click() {
  ThenShowStatus(
      [this] { FWebBridge = std::make_unique<TWebBridge_Beast>(AppServerWebModuleClass, GetHostSettings().Port); });
}

void TfmAppServerServiceManager::Button2Click() {
  FWebBridge.reset();
  ShowStatus();
}

void TfmAppServerServiceManager::actInstallServiceExecute() {
  RunServiceCommand(false,
                    [this] { return TShellApp::InstallService(GetWindowHandle(), ExecutablePath().string(), ""); });
}

void TfmAppServerServiceManager::actUninstallServiceExecute() {
  RunServiceCommand(true,
                    [this] { return TShellApp::UninstallService(GetWindowHandle(), ExecutablePath().string(), ""); });
}

void TfmAppServerServiceManager::RunServiceCommand(bool aUninstalls, const std::function<std::string()>& aCommand) {
  std::string outcome;
  try {
    outcome = aCommand();
  } catch (const std::exception& error) {
    ShowStatus();
    throw EAppServerError(std::string(error.what()) + "\n" + ServiceState());
  }
  FUninstalled = aUninstalls;
  ShowStatus();
  ShowMessage(outcome + "\n" + ServiceState());
}

std::string TfmAppServerServiceManager::ServiceState() {
  const std::string service = std::string("The service \"") + AppServerServiceName + "\"";
  const bool running = IsServiceRunning(AppServerServiceName);
  // An uninstalled service that still runs is removed once it stops.
  FUninstalled = FUninstalled && running;
  if (FUninstalled) return service + " is uninstalled but still runs; it goes once stopped.";
  if (!IsServiceInstalled(AppServerServiceName)) return service + " is not installed.";
  return service + (running ? " is installed and running." : " is installed, not running.");
}

void TfmAppServerServiceManager::ShowStatus() {
  const std::string serving =
      FWebBridge ? "Serving on port " + std::to_string(FWebBridge->GetBridge().GetListeningPort()) : "Stopped";
  SetLabelText("Label1", serving + ". " + ServiceState());
}

void TfmAppServerServiceManager::ThenShowStatus(const std::function<void()>& aStep) {
  try {
    aStep();
  } catch (...) {
    ShowStatus();
    // Passes the same exception on, so refreshing the status does not hide the failure from the
    // caller.
    throw;
  }
  ShowStatus();
}

namespace {
constexpr TComponentClass FormClass = ComponentClassOf<TfmAppServerServiceManager>("TfmAppServerServiceManager");
}

const TComponentClass* const AppServerServiceManagerFormClass = &FormClass;
