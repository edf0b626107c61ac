// The desktop application object on Qt: starts the toolkit, creates the main
// window from a component class, runs the event loop, and is the platform's
// default error report: a modal error dialog with the error's message.
#pragma once

#include <memory>
#include <string_view>

#include "contracts/Desktop.Contract.h"

class QApplication;
class QWidget;
class TForm;

class TDesktopApplication_Qt final : public IDesktopApplication {
 public:
  TDesktopApplication_Qt();
  ~TDesktopApplication_Qt() override;

  // Raises EAppServerError when no display is available or the window system
  // cannot be opened. Doing it again once it succeeded changes nothing.
  void Initialize() override;
  // Raises EAppServerError when the application is not initialised, when a
  // main window already exists, or when aFormClass is not a form class. An
  // error from the window-created event is reported and the window stays.
  void CreateForm(const TComponentClass* aFormClass) override;
  // Raises EAppServerError when there is no main window. When the loop
  // ends, the window program is over: Run finalises the application.
  void Run() override;
  // Destroys the main window, then the toolkit's application object; the
  // next Initialize starts afresh. For window programs that end without
  // Run. The toolkit cannot be torn down once its own globals are gone at
  // process exit, so it must end here, before main returns.
  void Finalize();

  // The main window, or nullptr before CreateForm and after Run.
  TForm* MainForm() const { return FMainForm.get(); }
  // The main window's widget, for code that drives it through the toolkit
  // (tests, rendering); nullptr when there is no main window.
  QWidget* MainWindow() const;

  // Shows aMessage in a modal error dialog over the active window.
  void ShowError(std::string_view aMessage);

  static TDesktopApplication_Qt& Instance();

 private:
  std::unique_ptr<QApplication> FApplication;
  std::unique_ptr<TForm> FMainForm;
};
