// The platform's desktop application object: what the window program runs on.
#pragma once

#include "contracts/Component.h"

class IDesktopApplication {
 public:
  virtual ~IDesktopApplication() = default;
  // Prepares the toolkit. Raises std::runtime_error with a clear message
  // when no display is available, instead of failing inside the toolkit.
  virtual void Initialize() = 0;
  // Creates the main window as an instance of aFormClass and shows it.
  virtual void CreateForm(const TComponentClass* aFormClass) = 0;
  // Runs the event loop until the main window closes, then destroys it.
  // An error raised in an event handler is shown in a modal error dialog
  // and the window stays open.
  virtual void Run() = 0;
};

// The process-wide desktop application object.
IDesktopApplication& DesktopApplication();
