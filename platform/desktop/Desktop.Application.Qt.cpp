#include "platform/desktop/Desktop.Application.Qt.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "framework/Errors.h"
#include "framework/Platform.h"
#include "platform/desktop/Display.Availability.h"
#include "platform/desktop/Form.Qt.h"

namespace {

const std::string NoWindowAdvice =
    "Run \"appserver-host /console\" to serve without a window.";

// Qt takes argc and argv by reference and keeps them for its lifetime.
int ApplicationArgc = 1;
char ApplicationArgv0[] = "appserver";
char* ApplicationArgv[] = {ApplicationArgv0, nullptr};

// The last resort for errors escaping event overrides that are not attached
// through RunEventHandler: one failing handler never ends the program. Such
// an error has unwound through toolkit code that has no clean-ups for it,
// which may leak a little of the toolkit's state; handlers belong behind
// RunEventHandler.
class TGuardedApplication final : public QApplication {
 public:
  TGuardedApplication() : QApplication(ApplicationArgc, ApplicationArgv) {}

  bool notify(QObject* aReceiver, QEvent* aEvent) override {
    try {
      return QApplication::notify(aReceiver, aEvent);
    } catch (const std::exception& error) {
      TDesktopApplication_Qt::Instance().ShowError(error.what());
    } catch (...) {
      TDesktopApplication_Qt::Instance().ShowError("An event handler failed with an unknown error.");
    }
    return true;
  }
};

// While the toolkit starts, its fatal errors (a platform plugin that cannot
// start) would abort the process; this says why and exits instead.
void ReportToolkitStartFailure(QtMsgType aType, const QMessageLogContext&, const QString& aMessage) {
  if (aType != QtFatalMsg) {
    std::fprintf(stderr, "%s\n", aMessage.toLocal8Bit().constData());
    return;
  }
  std::fprintf(stderr, "Cannot open the service manager window: the window system could not be started. %s\n%s\n",
               NoWindowAdvice.c_str(), aMessage.trimmed().toLocal8Bit().constData());
  std::_Exit(EXIT_FAILURE);
}

}  // namespace

TDesktopApplication_Qt::TDesktopApplication_Qt() = default;

// Reached at process exit, after the toolkit's own globals are gone: what
// Finalize did not end is left to the operating system, since destroying it
// now would use those globals.
TDesktopApplication_Qt::~TDesktopApplication_Qt() {
  if (FApplication) {
    static_cast<void>(FMainForm.release());
    static_cast<void>(FApplication.release());
  }
}

void TDesktopApplication_Qt::Initialize() {
  if (FApplication) return;
  if (const std::string reason = DisplayUnavailableReason(); !reason.empty())
    throw EAppServerError("Cannot open the service manager window: " + reason + ". " + NoWindowAdvice);
  const QtMessageHandler previousHandler = qInstallMessageHandler(ReportToolkitStartFailure);
  FApplication = std::make_unique<TGuardedApplication>();
  qInstallMessageHandler(previousHandler);
  FApplication->setApplicationName(QString::fromStdString(ExecutablePath().filename().string()));
  // Only the main window ends the program; an error dialog closing never does.
  FApplication->setQuitOnLastWindowClosed(false);
}

void TDesktopApplication_Qt::CreateForm(const TComponentClass* aFormClass) {
  if (!FApplication) throw EAppServerError("Cannot create the main window: the desktop application is not initialised.");
  FMainForm = CreateMainForm(aFormClass, FMainForm.get());
  TForm* form = FMainForm.get();
  TFormWindow_Qt& window = FormWindow(*form);
  QObject::connect(&window, &TFormWindow_Qt::Closed, FApplication.get(), &QCoreApplication::quit);
  RunEventHandler([form] { form->FormCreate(); });
  window.show();
}

QWidget* TDesktopApplication_Qt::MainWindow() const { return FMainForm ? &FormWindow(*FMainForm) : nullptr; }

void TDesktopApplication_Qt::Run() {
  if (!FMainForm) throw EAppServerError("Cannot run the desktop application: no main window was created.");
  FApplication->exec();
  Finalize();
}

void TDesktopApplication_Qt::Finalize() {
  // Whatever the window holds (a running server among it) goes with it, on
  // this thread and before the caller goes on to its own teardown.
  FMainForm.reset();
  FApplication.reset();
}

void TDesktopApplication_Qt::ShowError(std::string_view aMessage) {
  QWidget* parent = QApplication::activeWindow();
  if (!parent) parent = MainWindow();
  QMessageBox::critical(parent, QApplication::applicationDisplayName(),
                        QString::fromUtf8(aMessage.data(), static_cast<qsizetype>(aMessage.size())));
}

TDesktopApplication_Qt& TDesktopApplication_Qt::Instance() {
  static TDesktopApplication_Qt instance;
  return instance;
}

IDesktopApplication& DesktopApplication() { return TDesktopApplication_Qt::Instance(); }
