// PLACEHOLDER: replaced by the Win32 form window.
#include "platform/desktop/Form.h"
#include "framework/Errors.h"
std::unique_ptr<IFormWindow> CreateFormWindow(TForm&) { throw EAppServerError("placeholder"); }
