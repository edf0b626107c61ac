// Helpers for tests that drive windows: catching the error dialogs that the
// desktop application shows, and closing the main window the way a user does.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Runs aAction (a click, say) and closes every modal error dialog that
// appears meanwhile, returning their messages in order.
std::vector<std::string> CloseErrorDialogsDuring(const std::function<void()>& aAction);

// Closes the main window from within the event loop and runs that loop
// until the desktop application has destroyed the window.
void CloseMainFormAndRun();
