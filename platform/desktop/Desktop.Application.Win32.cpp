#include "platform/desktop/Desktop.Application.Win32.h"

#include <commctrl.h>

#include <string>

#include "framework/Errors.h"
#include "framework/Platform.h"
#include "framework/Platform.Win32.h"
#include "platform/desktop/Form.Win32.h"

namespace {

// Where no desktop can show windows (Wine without an X display, a session
// without one) every window fails to be created: a hidden one, made and gone
// at once, says so before the form's own fails with a reason of no use.
void RefuseWithoutDesktop() {
  SetLastError(NO_ERROR);
  const HWND probe = CreateWindowExW(0, WC_STATICW, L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  if (probe) {
    DestroyWindow(probe);
    return;
  }
  const DWORD error = GetLastError();
  throw EAppServerError("Cannot open the service manager window: no desktop is available to show it on" +
                        (error == NO_ERROR ? std::string() : " (" + SystemErrorText(error) + ")") +
                        ". Run \"appserver-host /console\" to serve without a window.");
}

}  // namespace

TDesktopApplication_Win32::TDesktopApplication_Win32() = default;

TDesktopApplication_Win32::~TDesktopApplication_Win32() = default;

void TDesktopApplication_Win32::Initialize() {
  if (FInitialized) return;
  // Loads the common controls that the manifest names (version 6: themed
  // controls and the elevation shield on buttons).
  const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES};
  if (!InitCommonControlsEx(&controls))
    throw EAppServerError("Cannot open the service manager window: the common controls cannot be loaded: " +
                          SystemErrorText(GetLastError()) + ".");
  RefuseWithoutDesktop();
  FInitialized = true;
}

void TDesktopApplication_Win32::CreateForm(const TComponentClass* aFormClass) {
  if (!FInitialized)
    throw EAppServerError("Cannot create the main window: the desktop application is not initialised.");
  FMainForm = CreateMainForm(aFormClass, FMainForm.get());
  TForm* form = FMainForm.get();
  TFormWindow_Win32& window = FormWindow(*form);
  // Only the main window ends the program; an error box closing never does.
  window.SetClosedHandler([] { PostQuitMessage(0); });
  RunEventHandler([form] { form->FormCreate(); });
  ShowWindow(window.Handle(), SW_SHOWDEFAULT);
  UpdateWindow(window.Handle());
}

HWND TDesktopApplication_Win32::MainWindow() const { return FMainForm ? FormWindow(*FMainForm).Handle() : nullptr; }

void TDesktopApplication_Win32::Run() {
  if (!FMainForm) throw EAppServerError("Cannot run the desktop application: no main window was created.");
  const HWND mainWindow = MainWindow();
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    // The dialog manager moves the focus with Tab and clicks with Enter.
    if (IsDialogMessageW(mainWindow, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  Finalize();
}

void TDesktopApplication_Win32::Finalize() {
  // Whatever the window holds (a running server among it) goes with it, on
  // this thread and before the caller goes on to its own teardown.
  FMainForm.reset();
  FInitialized = false;
}

TDesktopApplication_Win32& TDesktopApplication_Win32::Instance() {
  static TDesktopApplication_Win32 instance;
  return instance;
}

IDesktopApplication& DesktopApplication() { return TDesktopApplication_Win32::Instance(); }
