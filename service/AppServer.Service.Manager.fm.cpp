/*
 * Connects the window's buttons and actions to the web bridge and the service installer. The
 * constructor binds handlers to names, FormCreate fills the list, and afterwards each handler does
 * its work and has the status line refreshed. FWebBridge alone records whether the window serves:
 * null means stopped.
 */
#include "service/AppServer.Service.Manager.fm.h"

#include <string>

#include "contracts/Service.Contract.h"
#include "framework/Catalog.h"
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
  ThenShowStatus([this] { ShowMessage(TShellApp::InstallService(GetWindowHandle(), ExecutablePath().string(), "")); });
}

void TfmAppServerServiceManager::actUninstallServiceExecute() {
  ThenShowStatus(
      [this] { ShowMessage(TShellApp::UninstallService(GetWindowHandle(), ExecutablePath().string(), "")); });
}

void TfmAppServerServiceManager::ShowStatus() {
  // The port is asked of the bridge, not read from the settings, so the line shows where this
  // bridge listens.
  const std::string serving =
      FWebBridge ? "Serving on port " + std::to_string(FWebBridge->GetBridge().GetListeningPort()) : "Stopped";
  const std::string service = std::string("service \"") + AppServerServiceName + "\"";
  // Whether the service runs is asked once it is known to be installed.
  const std::string state = !IsServiceInstalled(AppServerServiceName) ? " is not installed"
                            : IsServiceRunning(AppServerServiceName)  ? " is installed and running"
                                                                      : " is installed, not running";
  SetLabelText("Label1", serving + ". The " + service + state + ".");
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
