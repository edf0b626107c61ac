// What the tests of installing from the window need to know of the platform
// they run on; each platform's file (Install.Test.Support.Posix.cpp,
// Install.Test.Support.Win32.cpp) says it.
#pragma once

#include <string>

// Whether this process runs a program with administrator rights without a
// prompt, which the tests need: as root on Linux (other users meet pkexec's
// password prompt), with an elevated token on Windows (Wine's always is).
bool ElevatesWithoutAPrompt();

// Sets or removes a variable of this process's environment, which the
// programs it runs inherit.
void SetVariable(const char* aName, const std::string& aValue);
void RemoveVariable(const char* aName);

// How the system says that a program does not exist.
extern const char* const MissingFileReason;
// Whether what TShellApp reports of a run, its error or its success,
// carries what the run wrote: on Windows the elevated host is a window
// program without a console, whose output is out of reach.
extern const bool FailureReportsOutput;

// Makes the service aServiceName count as installed, as IsServiceInstalled
// sees it, without installing anything that could run: on Linux a unit file
// in a unit directory of the test's own (APPSERVER_UNIT_DIR), on Windows a
// service registered with the service control manager that is never
// started. Raises std::runtime_error when it cannot.
void MarkServiceInstalled(const std::string& aServiceName);
// Makes aServiceName count as not installed: undoes MarkServiceInstalled,
// and on Linux keeps looking in the test's own unit directory.
void UnmarkServiceInstalled(const std::string& aServiceName);
