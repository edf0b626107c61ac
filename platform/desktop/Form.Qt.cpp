/*
 * Builds a form's window from its design tables and hands what the user does back to the form. The
 * constructor makes the actions first, then the controls, then the tab chain, because buttons look
 * up their action by name and the chain looks up finished controls by name. Clicks and triggered
 * actions meet in RaiseEvent, which calls the form's HandleEvent behind RunEventHandler. Actions
 * and controls belong to their Qt parents and go with the window.
 */
#include "platform/desktop/Form.Qt.h"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <string>
#include <vector>

#include "framework/Errors.h"
#include "platform/desktop/Desktop.Application.Qt.h"

namespace {

QString ToQString(std::string_view aText) {
  // The length is passed along because a string_view need not end in a null character.
  return QString::fromUtf8(aText.data(), static_cast<qsizetype>(aText.size()));
}

// The layout's font, with the system's sans serif where it is not installed.
QFont LayoutFont(const TFormLayout& aLayout) {
  QFont font;
  font.setFamilies({ToQString(aLayout.FontName), QFontDatabase::systemFont(QFontDatabase::GeneralFont).family()});
  font.setStyleHint(QFont::SansSerif);
  // Qt takes only a positive pixel size, so the layout's negative height is negated: -12 gives 12
  // pixels.
  font.setPixelSize(-aLayout.FontHeight);
  return font;
}

// Linux has no elevation shield of its own; the desktop platform ships one.
QIcon ShieldIcon() {
  QIcon icon;
  for (const char* file : {":/appserver/shield-16.png", ":/appserver/shield-32.png"}) icon.addFile(file);
  return icon;
}

// aButton shows aAction's caption and enabled state, kept in step when the
// action changes, and a click triggers the action.
void BindButtonToAction(QAbstractButton* aButton, QAction* aAction) {
  const auto showAction = [aButton, aAction] {
    aButton->setText(aAction->text());
    aButton->setEnabled(aAction->isEnabled());
  };
  // The changed signal tells only of later changes, so the first state is copied here.
  showAction();
  // With aButton as the context object, the connection ends with the button and the lambda never
  // uses a dead one.
  QObject::connect(aAction, &QAction::changed, aButton, showAction);
  QObject::connect(aButton, &QAbstractButton::clicked, aAction, &QAction::trigger);
}

}  // namespace

TFormWindow_Qt::TFormWindow_Qt(TForm& aForm) : QWidget(nullptr), FForm(aForm) {
  const TFormDesign& design = aForm.GetDesign();
  setObjectName(ToQString(design.Form.Name));
  setWindowTitle(ToQString(design.Form.Caption));
  resize(design.Form.ClientWidth, design.Form.ClientHeight);
  setFont(LayoutFont(design.Form));

  FActionList = new QActionGroup(this);
  FActionList->setObjectName(ToQString(design.ActionList));
  FActionList->setExclusionPolicy(QActionGroup::ExclusionPolicy::None);
  for (const TActionLayout& layout : design.Actions) {
    // The action list is the parent, which is where Action searches.
    auto* action = new QAction(ToQString(layout.Caption), FActionList);
    action->setObjectName(ToQString(layout.Name));
    // The captured name is a view into the design's tables, so these must outlive the window.
    connect(action, &QAction::triggered, this, [this, name = layout.Name] { RaiseEvent(name); });
  }

  std::vector<const TControlLayout*> tabOrder;
  for (const TControlLayout& layout : design.Controls) {
    CreateControl(layout);
    if (layout.Kind != TControlKind::Label) tabOrder.push_back(&layout);
  }
  // Sorts by TabOrder, then links neighbours: orders 2, 0, 1 give the links 0-1 and 1-2. Equal
  // orders would end up in no particular sequence.
  std::ranges::sort(tabOrder, {}, &TControlLayout::TabOrder);
  for (std::size_t index = 1; index < tabOrder.size(); ++index)
    setTabOrder(Control<QWidget>(tabOrder[index - 1]->Name), Control<QWidget>(tabOrder[index]->Name));
}

void TFormWindow_Qt::CreateControl(const TControlLayout& aLayout) {
  // Each kind must set this pointer, since it is used after the switch; a new kind needs its own
  // case.
  QWidget* control = nullptr;
  switch (aLayout.Kind) {
    case TControlKind::Button:
    case TControlKind::ShieldButton: {
      auto* button = new QPushButton(this);
      if (!aLayout.Caption.empty()) button->setText(ToQString(aLayout.Caption));
      if (aLayout.Kind == TControlKind::ShieldButton) button->setIcon(ShieldIcon());
      // A bound button raises the action's name, not its own, and the action's caption replaces
      // any caption set above.
      if (!aLayout.Action.empty()) BindButtonToAction(button, Action(aLayout.Action));
      else connect(button, &QPushButton::clicked, this, [this, name = aLayout.Name] { RaiseEvent(name); });
      control = button;
      break;
    }
    case TControlKind::ListBox: {
      auto* listBox = new QListWidget(this);
      listBox->setSortingEnabled(false);
      control = listBox;
      break;
    }
    case TControlKind::Label: {
      // Plain text: what the form shows there is never markup.
      auto* label = new QLabel(ToQString(aLayout.Caption), this);
      label->setTextFormat(Qt::PlainText);
      label->setWordWrap(true);
      // From the top: a text that wraps goes on below, as a static control does on Windows.
      label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      control = label;
      break;
    }
  }
  // Control finds the widget by this name, so the tab chain can be built only after this has run.
  control->setObjectName(ToQString(aLayout.Name));
  control->setGeometry(aLayout.Left, aLayout.Top, aLayout.Width, aLayout.Height);
}

void TFormWindow_Qt::RaiseEvent(std::string_view aName) {
  RunEventHandler([this, aName] { FForm.HandleEvent(aName); });
}

template <class TControl>
TControl* TFormWindow_Qt::Control(std::string_view aName) const {
  // The search matches type as well as name, so a control of another kind counts as missing.
  auto* control = findChild<TControl*>(ToQString(aName), Qt::FindDirectChildrenOnly);
  if (!control)
    throw EAppServerError("The window \"" + objectName().toStdString() + "\" has no control \"" + std::string(aName) +
                          "\" of the expected kind; its layout table is inconsistent.");
  return control;
}

QAction* TFormWindow_Qt::Action(std::string_view aName) const {
  auto* action = FActionList->findChild<QAction*>(ToQString(aName), Qt::FindDirectChildrenOnly);
  if (!action)
    throw EAppServerError("The window \"" + objectName().toStdString() + "\" has no action \"" + std::string(aName) +
                          "\"; its layout table is inconsistent.");
  return action;
}

void TFormWindow_Qt::AddListItem(std::string_view aListBox, std::string_view aText) {
  Control<QListWidget>(aListBox)->addItem(ToQString(aText));
}

void TFormWindow_Qt::SetLabelText(std::string_view aLabel, std::string_view aText) {
  Control<QLabel>(aLabel)->setText(ToQString(aText));
}

void TFormWindow_Qt::ShowMessage(std::string_view aMessage) {
  QMessageBox::information(this, windowTitle(), ToQString(aMessage));
}

// Asking for winId makes Qt create the native window if there is none yet.
std::uintptr_t TFormWindow_Qt::GetHandle() const { return static_cast<std::uintptr_t>(winId()); }

void TFormWindow_Qt::closeEvent(QCloseEvent* aEvent) {
  QWidget::closeEvent(aEvent);
  // Checked after the base class has handled the event, so a refused close emits nothing.
  if (aEvent->isAccepted()) emit Closed();
}

std::unique_ptr<IFormWindow> CreateFormWindow(TForm& aForm) { return std::make_unique<TFormWindow_Qt>(aForm); }

// The cast is unchecked and relies on CreateFormWindow making only this window type.
TFormWindow_Qt& FormWindow(const TForm& aForm) { return static_cast<TFormWindow_Qt&>(aForm.GetWindow()); }

void RunEventHandler(const std::function<void()>& aHandler) {
  RunReportingErrors(aHandler,
                     [](std::string_view aMessage) { TDesktopApplication_Qt::Instance().ShowError(aMessage); });
}
