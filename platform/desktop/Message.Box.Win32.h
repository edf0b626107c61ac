// The Win32 toolkit's message boxes, which the application object and the
// form windows both show: over the active window, or handed to the report
// that replaces them (tests capture reports so).
#pragma once

#include <windows.h>

#include <functional>
#include <string_view>

enum class TMessageBoxKind { Error, Information };

using TMessageBoxReport = std::function<void(std::string_view aMessage)>;

// Shows aMessage in a modal box of aKind, captioned with the executable's
// name, over the active window or, when none is active, over aOwner; or
// hands it to the report installed for aKind. On the window's thread.
void ShowMessageBox(TMessageBoxKind aKind, std::string_view aMessage, HWND aOwner);
// Replaces the boxes of aKind with aReport, which then runs on the window's
// thread in their stead; an empty one restores the boxes.
void SetMessageBoxReport(TMessageBoxKind aKind, TMessageBoxReport aReport);
