// The service manager window, the main window of the desktop program: it
// lists the server classes the loaded catalog packages registered, starts
// and stops serving on the settings' port (80 by default), and installs or
// uninstalls the service; its status line says whether it serves and
// whether the service is installed and running. Its controls come from the
// tables of AppServer.Service.Manager.fm.Layout.h; the desktop platform
// creates them with its toolkit.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "contracts/Component.h"
#include "platform/desktop/Form.h"

class TWebBridge_Beast;

class TfmAppServerServiceManager final : public TForm {
 public:
  TfmAppServerServiceManager();
  // Frees a running bridge: closing the window stops serving before the
  // process goes on to release the catalog packages.
  ~TfmAppServerServiceManager() override;

  // Fills ListBox1 with the catalog's server class names, in catalog order,
  // and shows the status.
  void FormCreate() override;
  // "Start": a new bridge on the settings' port replaces FWebBridge; when it
  // cannot listen the error is raised and FWebBridge keeps the one it had.
  void Button1Click();
  // "Stop": frees the bridge, if any.
  void Button2Click();
  // Install and uninstall the service by running this executable, elevated,
  // with its switch and no other parameter, and tell the user what the run
  // did and the state the service is in now, as the status line shows it:
  // one still running after an uninstall goes once stopped.
  void actInstallServiceExecute();
  void actUninstallServiceExecute();

 private:
  // Shows in Label1 whether this window serves, and on which port, and
  // whether the service that the buttons install is installed and running.
  void ShowStatus();
  // Runs aStep and then shows the status, also when aStep raises.
  void ThenShowStatus(const std::function<void()>& aStep);
  // Runs aCommand (an install, or an uninstall when aUninstalls), shows the
  // status, and tells what it did followed by the service's state; when it
  // raises, raises its error followed by the state.
  void RunServiceCommand(bool aUninstalls, const std::function<std::string()>& aCommand);
  // The sentence on the service's state, as the status line ends.
  std::string ServiceState();

  std::unique_ptr<TWebBridge_Beast> FWebBridge;
  // An uninstall succeeded while the service ran; cleared once it stops.
  bool FUninstalled = false;
};

// The component class the desktop application creates the window from.
extern const TComponentClass* const AppServerServiceManagerFormClass;
