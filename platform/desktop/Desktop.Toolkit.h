// The desktop toolkit as one object: what the host reaches of the toolkit
// when the toolkit lives in a library of its own. On Linux that is the
// window library (libappserver-window.so, Desktop.Toolkit.Qt.cpp), which
// the host loads only to open a window (Desktop.Window.Library.Posix.cpp),
// so that a server runs without Qt installed.
#pragma once

#include <memory>

#include "contracts/Desktop.Contract.h"
#include "platform/desktop/Form.h"

class IDesktopToolkit {
 public:
  virtual ~IDesktopToolkit() = default;
  // The toolkit's desktop application object (DesktopApplication()).
  virtual IDesktopApplication& Application() = 0;
  // The window and controls of aForm's design (CreateFormWindow()).
  virtual std::unique_ptr<IFormWindow> CreateFormWindow(TForm& aForm) = 0;
};

// The one symbol the window library exports: a function that returns its
// process-wide toolkit, never null.
inline constexpr char DesktopToolkitEntryPoint[] = "AppServerDesktopToolkit";
using TDesktopToolkitEntryPoint = IDesktopToolkit* (*)();
