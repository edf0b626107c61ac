// The desktop application object on Win32: prepares the common controls,
// creates the main window from a component class, runs the message loop on
// the calling thread until the main window is destroyed, and is the
// platform's default error report: a modal message box with the error's
// message over the window, which stays open.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string_view>

#include "contracts/Desktop.Contract.h"

class TForm;

class TDesktopApplication_Win32 final : public IDesktopApplication {
 public:
  using TReport = std::function<void(std::string_view aMessage)>;

  TDesktopApplication_Win32();
  ~TDesktopApplication_Win32() override;

  // Raises EAppServerError when the common controls cannot be loaded. Doing
  // it again once it succeeded changes nothing.
  void Initialize() override;
  // Raises EAppServerError when the application is not initialised, when a
  // main window already exists, when aFormClass is not a form class, or when
  // the window cannot be created. An error from the window-created event is
  // reported and the window stays. The window belongs to the calling
  // thread, on which Run must then run.
  void CreateForm(const TComponentClass* aFormClass) override;
  // Raises EAppServerError when there is no main window. When the loop
  // ends, the window program is over: Run finalises the application.
  void Run() override;
  // Destroys the main window; the next Initialize starts afresh. For window
  // programs that end without Run.
  void Finalize();

  // The main window, or nullptr before CreateForm and after Run.
  TForm* MainForm() const { return FMainForm.get(); }
  // The main window's handle, for code that drives it through messages
  // (tests, rendering); nullptr when there is no main window.
  HWND MainWindow() const;

  // Shows aMessage in a modal error box over the active window, or hands it
  // to the report that SetErrorReport installed. On the window's thread.
  void ShowError(std::string_view aMessage);
  // The same for a message that is no error, in an information box.
  void ShowInformation(std::string_view aMessage);
  // Replace the error box, or the information box, with aReport, which then
  // runs on the window's thread in its stead (tests capture reports so); an
  // empty one restores the box.
  void SetErrorReport(TReport aReport) { FErrorReport = std::move(aReport); }
  void SetInformationReport(TReport aReport) { FInformationReport = std::move(aReport); }

  static TDesktopApplication_Win32& Instance();

 private:
  void Show(std::string_view aMessage, UINT aIcon, const TReport& aReport);

  bool FInitialized = false;
  std::unique_ptr<TForm> FMainForm;
  TReport FErrorReport;
  TReport FInformationReport;
};
