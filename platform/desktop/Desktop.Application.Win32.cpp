// PLACEHOLDER: replaced by the Win32 desktop application object.
#include "contracts/Desktop.Contract.h"
#include "framework/Errors.h"
IDesktopApplication& DesktopApplication() { throw EAppServerError("placeholder"); }
