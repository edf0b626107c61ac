// PLACEHOLDER: replaced by ShellExecuteExW.
#include "platform/shell/Shell.App.h"
#include "framework/Errors.h"
void TShellApp::InstallService(TWindowHandle, const std::string&, const std::string&) { throw EAppServerError("placeholder"); }
void TShellApp::UninstallService(TWindowHandle, const std::string&, const std::string&) { throw EAppServerError("placeholder"); }
