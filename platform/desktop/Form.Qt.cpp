#include "platform/desktop/Form.Qt.h"

#include <QAbstractButton>
#include <QAction>
#include <QCloseEvent>

#include <exception>

#include "platform/desktop/Desktop.Application.Qt.h"

TForm::TForm() : QWidget(nullptr) {}

void TForm::closeEvent(QCloseEvent* aEvent) {
  QWidget::closeEvent(aEvent);
  if (aEvent->isAccepted()) emit Closed();
}

void RunEventHandler(const std::function<void()>& aHandler) {
  try {
    aHandler();
  } catch (const std::exception& error) {
    TDesktopApplication_Qt::Instance().ShowError(error.what());
  } catch (...) {
    TDesktopApplication_Qt::Instance().ShowError("An event handler failed with an unknown error.");
  }
}

void BindButtonToAction(QAbstractButton* aButton, QAction* aAction) {
  const auto showAction = [aButton, aAction] {
    aButton->setText(aAction->text());
    aButton->setEnabled(aAction->isEnabled());
  };
  showAction();
  QObject::connect(aAction, &QAction::changed, aButton, showAction);
  QObject::connect(aButton, &QAbstractButton::clicked, aAction, &QAction::trigger);
}
