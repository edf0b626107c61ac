// The service manager window as a user meets it, on the toolkit this build
// uses. Each toolkit's fixture opens the window with the example packages
// loaded (or none, when LoadPackages says so) and closes it after each test,
// and offers what the tests common to both ask of it: Click(button), which
// returns the error reports made meanwhile (an information box's marked
// "[not an error dialog] "), WindowIsVisible(), ListItems(listBox),
// LabelText(label), CloseWindow() and MainFormExists().
#pragma once

#ifdef _WIN32
#include "tests/service/Service.Manager.Window.Fixture.Win32.h"
#else
#include "tests/service/Service.Manager.Window.Fixture.Qt.h"
#endif
