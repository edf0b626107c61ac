/*
 * Routes a message to the report installed for its kind or, while that is empty, to a modal box;
 * one static slot per kind, reached through ReportOf, serves both functions.
 */
#include "platform/desktop/Message.Box.Win32.h"

#include <string>
#include <utility>

#include "framework/Platform.h"
#include "framework/Platform.Win32.h"

namespace {

TMessageBoxReport& ReportOf(TMessageBoxKind aKind) {
  static TMessageBoxReport errorReport;
  static TMessageBoxReport informationReport;
  return aKind == TMessageBoxKind::Error ? errorReport : informationReport;
}

}  // namespace

void ShowMessageBox(TMessageBoxKind aKind, std::string_view aMessage, HWND aOwner) {
  if (const TMessageBoxReport& report = ReportOf(aKind)) {
    report(aMessage);
    return;
  }
  // GetActiveWindow sees only windows of the calling thread's message queue; when it returns null,
  // aOwner becomes the box's owner.
  HWND owner = GetActiveWindow();
  if (!owner) owner = aOwner;
  const std::wstring text = WideText(aMessage);
  const std::wstring caption = ExecutablePath().filename().wstring();
  const UINT icon = aKind == TMessageBoxKind::Error ? MB_ICONERROR : MB_ICONINFORMATION;
  MessageBoxW(owner, text.c_str(), caption.c_str(), MB_OK | icon);
}

void SetMessageBoxReport(TMessageBoxKind aKind, TMessageBoxReport aReport) { ReportOf(aKind) = std::move(aReport); }
