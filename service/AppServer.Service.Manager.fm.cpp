#include "service/AppServer.Service.Manager.fm.h"

#include <QAction>
#include <QActionGroup>
#include <QFontDatabase>
#include <QIcon>
#include <QListWidget>
#include <QPushButton>

#include <algorithm>
#include <string>
#include <vector>

#include "framework/Catalog.h"
#include "framework/Errors.h"
#include "framework/Platform.h"
#include "platform/shell/Shell.App.h"
#include "service/AppServer.Service.Manager.fm.Layout.h"
#include "web/AppServer.WebDispatcher.h"
#include "web/WebBridge.Beast.h"

namespace {

constexpr int ServingPort = 80;

QString ToQString(std::string_view aText) {
  return QString::fromUtf8(aText.data(), static_cast<qsizetype>(aText.size()));
}

// The layout's font, with the system's sans serif where it is not installed.
QFont LayoutFont(const TFormLayout& aLayout) {
  QFont font;
  font.setFamilies({ToQString(aLayout.FontName), QFontDatabase::systemFont(QFontDatabase::GeneralFont).family()});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(-aLayout.FontHeight);
  return font;
}

// Linux has no elevation shield of its own; the window ships one.
QIcon ShieldIcon() {
  QIcon icon;
  for (const char* file : {":/appserver/shield-16.png", ":/appserver/shield-32.png"}) icon.addFile(file);
  return icon;
}

QWidget* CreateControl(const TControlLayout& aLayout, QWidget& aParent, QAction* aAction) {
  QWidget* control = nullptr;
  switch (aLayout.Kind) {
    case TControlKind::Button:
    case TControlKind::ShieldButton: {
      auto* button = new QPushButton(&aParent);
      if (!aLayout.Caption.empty()) button->setText(ToQString(aLayout.Caption));
      if (aLayout.Kind == TControlKind::ShieldButton) button->setIcon(ShieldIcon());
      if (aAction) BindButtonToAction(button, aAction);
      control = button;
      break;
    }
    case TControlKind::ListBox: {
      auto* listBox = new QListWidget(&aParent);
      listBox->setSortingEnabled(false);
      control = listBox;
      break;
    }
  }
  control->setObjectName(ToQString(aLayout.Name));
  control->setGeometry(aLayout.Left, aLayout.Top, aLayout.Width, aLayout.Height);
  return control;
}

}  // namespace

TfmAppServerServiceManager::TfmAppServerServiceManager() {
  setObjectName("fmAppServerServiceManager");
  setWindowTitle(ToQString(ServiceManagerForm.Caption));
  resize(ServiceManagerForm.ClientWidth, ServiceManagerForm.ClientHeight);
  setFont(LayoutFont(ServiceManagerForm));

  ActionList1 = new QActionGroup(this);
  ActionList1->setObjectName(ToQString(ServiceManagerActionList));
  ActionList1->setExclusionPolicy(QActionGroup::ExclusionPolicy::None);
  for (const TActionLayout& layout : ServiceManagerActions) {
    auto* action = new QAction(ToQString(layout.Caption), ActionList1);
    action->setObjectName(ToQString(layout.Name));
  }

  std::vector<const TControlLayout*> tabOrder;
  for (const TControlLayout& layout : ServiceManagerControls) {
    CreateControl(layout, *this, layout.Action.empty() ? nullptr : Action(layout.Action));
    tabOrder.push_back(&layout);
  }
  std::ranges::sort(tabOrder, {}, &TControlLayout::TabOrder);
  for (std::size_t index = 1; index < tabOrder.size(); ++index)
    setTabOrder(Control<QWidget>(tabOrder[index - 1]->Name), Control<QWidget>(tabOrder[index]->Name));

  actInstallService = Action("actInstallService");
  actUninstallService = Action("actUninstallService");
  Button1 = Control<QPushButton>("Button1");
  Button2 = Control<QPushButton>("Button2");
  Button3 = Control<QPushButton>("Button3");
  Button4 = Control<QPushButton>("Button4");
  ListBox1 = Control<QListWidget>("ListBox1");

  ConnectHandler(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  ConnectHandler(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
  ConnectHandler(actInstallService, &QAction::triggered, this, [this] { actInstallServiceExecute(); });
  ConnectHandler(actUninstallService, &QAction::triggered, this, [this] { actUninstallServiceExecute(); });
}

TfmAppServerServiceManager::~TfmAppServerServiceManager() = default;

template <class TControl>
TControl* TfmAppServerServiceManager::Control(std::string_view aName) const {
  auto* control = findChild<TControl*>(ToQString(aName), Qt::FindDirectChildrenOnly);
  if (!control)
    throw EAppServerError("The service manager window has no control \"" + std::string(aName) +
                          "\" of the expected kind; its layout table is inconsistent.");
  return control;
}

QAction* TfmAppServerServiceManager::Action(std::string_view aName) const {
  auto* action = ActionList1->findChild<QAction*>(ToQString(aName), Qt::FindDirectChildrenOnly);
  if (!action)
    throw EAppServerError("The service manager window has no action \"" + std::string(aName) +
                          "\"; its layout table is inconsistent.");
  return action;
}

void TfmAppServerServiceManager::FormCreate() {
  TServerMethodFactory::Instance().ForEach(
      [this](const std::string& aName, const IServerMethodFactory&) { ListBox1->addItem(ToQString(aName)); });
}

void TfmAppServerServiceManager::Button1Click() {
  FWebBridge = std::make_unique<TWebBridge_Beast>(AppServerWebModuleClass, ServingPort);
}

void TfmAppServerServiceManager::Button2Click() { FWebBridge.reset(); }

void TfmAppServerServiceManager::actInstallServiceExecute() {
  TShellApp::InstallService(static_cast<TShellApp::TWindowHandle>(winId()),
                            ExecutablePath().string(), "");
}

void TfmAppServerServiceManager::actUninstallServiceExecute() {
  TShellApp::UninstallService(static_cast<TShellApp::TWindowHandle>(winId()),
                              ExecutablePath().string(), "");
}

namespace {
constexpr TComponentClass FormClass = ComponentClassOf<TfmAppServerServiceManager>("TfmAppServerServiceManager");
}

const TComponentClass* const AppServerServiceManagerFormClass = &FormClass;
