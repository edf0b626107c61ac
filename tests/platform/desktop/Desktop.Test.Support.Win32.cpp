/*
 * Runs a window program on a thread of its own and lets the test's thread inspect and drive it.
 * The constructor starts the thread and waits on a promise, which yields the main window or the
 * error from creating it. After that, clicks and the close reach the window as messages, while
 * reports collect in a list that both threads use under one mutex. The free functions read class
 * names and texts through the system's window calls.
 */
#include "tests/platform/desktop/Desktop.Test.Support.Win32.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "framework/Platform.Win32.h"
#include "platform/desktop/Desktop.Application.Win32.h"
#include "platform/desktop/Form.Win32.h"
#include "platform/desktop/Message.Box.Win32.h"

namespace {

BOOL CALLBACK AddStaticText(HWND aChild, LPARAM aText) {
  if (WindowClassName(aChild) == L"Static") *reinterpret_cast<std::string*>(aText) += WindowText(aChild);
  return TRUE;
}

BOOL CALLBACK FindVisibleDialog(HWND aWindow, LPARAM aFound) {
  // #32770 is the system's window class for dialogs, message boxes included. TRUE moves on to the
  // next window; FALSE ends the enumeration, so the first match is the one kept.
  if (WindowClassName(aWindow) != L"#32770" || !IsWindowVisible(aWindow)) return TRUE;
  *reinterpret_cast<HWND*>(aFound) = aWindow;
  return FALSE;
}

}  // namespace

TWindowThread::TWindowThread(const TComponentClass* aFormClass, TErrorReports aReports) {
  std::promise<HWND> shown;
  std::future<HWND> window = shown.get_future();
  FThread = std::thread([this, aFormClass, aReports, &shown] { RunWindowProgram(aFormClass, aReports, shown); });
  try {
    FWindow = window.get();
  } catch (...) {
    // A constructor that throws gets no destructor call for its object, and destroying a
    // std::thread that is still joinable would end the process.
    FThread.join();
    throw;
  }
}

void TWindowThread::RunWindowProgram(const TComponentClass* aFormClass, TErrorReports aReports,
                                     std::promise<HWND>& aShown) {
  auto& application = TDesktopApplication_Win32::Instance();
  const auto restoreBoxes = [] {
    SetMessageBoxReport(TMessageBoxKind::Error, nullptr);
    SetMessageBoxReport(TMessageBoxKind::Information, nullptr);
  };
  restoreBoxes();
  if (aReports == TErrorReports::Captured) {
    // Marked as the Qt tests' dialog catcher marks them, so that tests on
    // both toolkits read the same reports.
    const auto capture = [this](std::string aPrefix) {
      return [this, aPrefix](std::string_view aMessage) {
        const std::lock_guard lock(FReportsMutex);
        FReports.push_back(aPrefix + std::string(aMessage));
      };
    };
    SetMessageBoxReport(TMessageBoxKind::Error, capture(""));
    SetMessageBoxReport(TMessageBoxKind::Information, capture("[not an error dialog] "));
  }
  try {
    application.Initialize();
    application.CreateForm(aFormClass);
  } catch (const std::exception& error) {
    application.Finalize();
    restoreBoxes();
    aShown.set_exception(std::make_exception_ptr(std::runtime_error(error.what())));
    return;
  }
  aShown.set_value(application.MainWindow());
  application.Run();
  restoreBoxes();
}

TWindowThread::~TWindowThread() {
  if (IsRunning()) Close();
}

TForm& TWindowThread::Form() const { return *TDesktopApplication_Win32::Instance().MainForm(); }

HWND TWindowThread::Control(std::string_view aName) const { return FormWindow(Form()).Control(aName); }

std::vector<std::string> TWindowThread::Click(std::string_view aButton) {
  // Drops reports left from before, so that the result holds only those made from here on.
  TakeReports();
  SendMessageW(Control(aButton), BM_CLICK, 0, 0);
  return TakeReports();
}

std::vector<std::string> TWindowThread::TakeReports() {
  const std::lock_guard lock(FReportsMutex);
  return std::exchange(FReports, {});
}

void TWindowThread::Close() {
  // Posted, not sent: the close waits in the window thread's queue for Run's loop. After the join
  // IsRunning is false, so the destructor does not close a second time.
  PostMessageW(FWindow, WM_CLOSE, 0, 0);
  FThread.join();
}

std::wstring WindowClassName(HWND aWindow) {
  wchar_t name[64] = {};
  GetClassNameW(aWindow, name, static_cast<int>(std::size(name)));
  return name;
}

std::string WindowText(HWND aWindow) {
  // The extra character is room for the terminating null, which GetWindowTextW writes but does not
  // count in its result; the resize then cuts it off.
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(aWindow)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(aWindow, text.data(), static_cast<int>(text.size()))));
  return Utf8Text(text);
}

std::string MessageBoxText(HWND aBox) {
  std::string text;
  EnumChildWindows(aBox, &AddStaticText, reinterpret_cast<LPARAM>(&text));
  return text;
}

HWND FindMessageBox(DWORD aThreadId) {
  HWND box = nullptr;
  EnumThreadWindows(aThreadId, &FindVisibleDialog, reinterpret_cast<LPARAM>(&box));
  return box;
}
