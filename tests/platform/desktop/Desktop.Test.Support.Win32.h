// Helpers for tests that drive windows on Windows: the window program runs
// as it does in the host (Initialize, CreateForm, Run's message loop) on a
// thread of its own, and the test's thread drives it with messages, as the
// system does for a user's clicks. Error reports are captured instead of
// shown in a box, unless a test asks for the box.
#pragma once

#include <windows.h>

#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "contracts/Component.h"

class TForm;

class TWindowThread {
 public:
  enum class TErrorReports { Captured, Shown };

  // Starts the window program with a main window of aFormClass and waits
  // until the window is shown. Raises std::runtime_error with the error
  // that CreateForm raised.
  explicit TWindowThread(const TComponentClass* aFormClass, TErrorReports aReports = TErrorReports::Captured);
  // Closes the main window if it is still open.
  ~TWindowThread();
  TWindowThread(const TWindowThread&) = delete;
  TWindowThread& operator=(const TWindowThread&) = delete;

  HWND Window() const { return FWindow; }
  DWORD ThreadId() const { return GetWindowThreadProcessId(FWindow, nullptr); }
  // The main window's form; valid until the window is closed.
  TForm& Form() const;
  // The control the form's design names aName.
  HWND Control(std::string_view aName) const;

  // Clicks aButton (BM_CLICK, sent: it returns once the click's handler has
  // run) and returns the error reports made meanwhile.
  std::vector<std::string> Click(std::string_view aButton);
  // The error reports made since the last call, in order.
  std::vector<std::string> TakeReports();
  // Closes the main window as a user does and waits until Run has ended.
  void Close();
  // True until Run has ended.
  bool IsRunning() const { return FThread.joinable(); }

 private:
  void RunWindowProgram(const TComponentClass* aFormClass, TErrorReports aReports, std::promise<HWND>& aShown);

  std::mutex FReportsMutex;
  std::vector<std::string> FReports;
  HWND FWindow = nullptr;
  std::thread FThread;
};

// The class and the text of a window, as the system keeps them.
std::wstring WindowClassName(HWND aWindow);
std::string WindowText(HWND aWindow);
// The texts of the static controls of aBox (a message box): its message.
std::string MessageBoxText(HWND aBox);
// The first visible message box of aThreadId, or nullptr.
HWND FindMessageBox(DWORD aThreadId);
