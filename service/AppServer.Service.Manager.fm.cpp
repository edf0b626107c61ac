#include "service/AppServer.Service.Manager.fm.h"

#include <string>

#include "framework/Catalog.h"
#include "framework/Platform.h"
#include "platform/shell/Shell.App.h"
#include "service/AppServer.Service.Manager.fm.Layout.h"
#include "web/AppServer.Settings.h"
#include "web/AppServer.WebDispatcher.h"
#include "web/WebBridge.Beast.h"

TfmAppServerServiceManager::TfmAppServerServiceManager() : TForm(ServiceManagerDesign) {
  SetEventHandler("Button1", [this] { Button1Click(); });
  SetEventHandler("Button2", [this] { Button2Click(); });
  SetEventHandler("actInstallService", [this] { actInstallServiceExecute(); });
  SetEventHandler("actUninstallService", [this] { actUninstallServiceExecute(); });
}

TfmAppServerServiceManager::~TfmAppServerServiceManager() = default;

void TfmAppServerServiceManager::FormCreate() {
  TServerMethodFactory::Instance().ForEach(
      [this](const std::string& aName, const IServerMethodFactory&) { AddListItem("ListBox1", aName); });
}

void TfmAppServerServiceManager::Button1Click() {
  FWebBridge = std::make_unique<TWebBridge_Beast>(AppServerWebModuleClass, GetHostSettings().Port);
}

void TfmAppServerServiceManager::Button2Click() { FWebBridge.reset(); }

void TfmAppServerServiceManager::actInstallServiceExecute() {
  TShellApp::InstallService(GetWindowHandle(), ExecutablePath().string(), "");
}

void TfmAppServerServiceManager::actUninstallServiceExecute() {
  TShellApp::UninstallService(GetWindowHandle(), ExecutablePath().string(), "");
}

namespace {
constexpr TComponentClass FormClass = ComponentClassOf<TfmAppServerServiceManager>("TfmAppServerServiceManager");
}

const TComponentClass* const AppServerServiceManagerFormClass = &FormClass;
