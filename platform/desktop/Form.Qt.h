// The platform's form class on Qt: a top-level window that the desktop
// application creates from a component class, with the window-created
// event, and the one way handlers are attached so that their errors reach
// the error report.
#pragma once

#include <QWidget>

#include <functional>
#include <utility>

#include "contracts/Component.h"

class QAbstractButton;
class QAction;

class TForm : public QWidget, public TComponent {
  Q_OBJECT

 public:
  TForm();

  // The window-created event. The desktop application raises it once, right
  // after creating the form and before showing it.
  virtual void FormCreate() {}

 signals:
  // The window was closed (and not merely asked to close).
  void Closed();

 protected:
  void closeEvent(QCloseEvent* aEvent) override;
};

// Runs aHandler as an event handler: an error it raises is shown in the
// error report and goes no further. Call on the window's thread.
void RunEventHandler(const std::function<void()>& aHandler);

// Makes aButton show aAction's caption and enabled state (kept in step when
// the action changes) and trigger the action when it is clicked.
void BindButtonToAction(QAbstractButton* aButton, QAction* aAction);

// Connects aSignal of aSender to aHandler through RunEventHandler.
template <class TSender, class TSignal>
void ConnectHandler(TSender* aSender, TSignal aSignal, QObject* aContext, std::function<void()> aHandler) {
  QObject::connect(aSender, aSignal, aContext, [handler = std::move(aHandler)] { RunEventHandler(handler); });
}
