/*
 * Answers message boxes from a polling timer, because a modal box blocks the action that opened it
 * while its own event loop still delivers timeouts.
 */
#include "tests/platform/desktop/Desktop.Test.Support.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include "platform/desktop/Desktop.Application.Qt.h"

std::vector<std::string> CloseErrorDialogsDuring(const std::function<void()>& aAction) {
  std::vector<std::string> messages;
  QTimer poll;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, [&messages] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    messages.push_back((box->icon() == QMessageBox::Critical ? "" : "[not an error dialog] ") +
                       box->text().toStdString());
    box->done(QMessageBox::Ok);
  });
  poll.start();
  aAction();
  return messages;
}

void CloseMainFormAndRun() {
  auto& application = TDesktopApplication_Qt::Instance();
  // The zero timeout queues the close, so that it happens once Run is processing events and not
  // before.
  QTimer::singleShot(0, application.MainWindow(), &QWidget::close);
  application.Run();
}
