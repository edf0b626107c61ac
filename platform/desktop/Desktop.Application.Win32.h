// The desktop application object on Win32: prepares the common controls,
// creates the main window from a component class, runs the message loop on
// the calling thread until the main window is destroyed. An event handler's
// error is reported in a message box (Message.Box.Win32.h) over the window,
// which stays open.
#pragma once

#include <windows.h>

#include <memory>

#include "contracts/Desktop.Contract.h"

class TForm;

class TDesktopApplication_Win32 final : public IDesktopApplication {
 public:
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

  static TDesktopApplication_Win32& Instance();

 private:
  bool FInitialized = false;
  std::unique_ptr<TForm> FMainForm;
};
