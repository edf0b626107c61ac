// The service manager window, the main window of the desktop program: it
// lists the server classes the loaded catalog packages registered, starts
// and stops serving on port 80, and installs or uninstalls the service.
// Its controls come from the tables of AppServer.Service.Manager.fm.Layout.h.
#pragma once

#include <memory>

#include "contracts/Component.h"
#include "platform/desktop/Form.Qt.h"

class QAction;
class QActionGroup;
class QListWidget;
class QPushButton;
class TWebBridge_Beast;

class TfmAppServerServiceManager final : public TForm {
  Q_OBJECT

 public:
  TfmAppServerServiceManager();
  // Frees a running bridge: closing the window stops serving before the
  // process goes on to release the catalog packages.
  ~TfmAppServerServiceManager() override;

  // Fills ListBox1 with the catalog's server class names, in catalog order.
  void FormCreate() override;
  // "Start": a new bridge on port 80 replaces FWebBridge; when it cannot
  // listen the error is raised and FWebBridge keeps the one it had.
  void Button1Click();
  // "Stop": frees the bridge, if any.
  void Button2Click();
  void actInstallServiceExecute();
  void actUninstallServiceExecute();

 private:
  template <class TControl>
  TControl* Control(std::string_view aName) const;
  QAction* Action(std::string_view aName) const;

  QActionGroup* ActionList1 = nullptr;
  QAction* actInstallService = nullptr;
  QAction* actUninstallService = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
  QPushButton* Button3 = nullptr;
  QPushButton* Button4 = nullptr;
  QListWidget* ListBox1 = nullptr;

  std::unique_ptr<TWebBridge_Beast> FWebBridge;
};

// The component class the desktop application creates the window from.
extern const TComponentClass* const AppServerServiceManagerFormClass;
