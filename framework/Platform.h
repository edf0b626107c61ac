// The framework's few operating-system calls, behind one seam: loading a
// shared library, the executable's own path, the process's command line, and
// the safety check of a package's location. Platform.Posix.cpp implements
// them with dlopen and /proc, and Package.Location.Posix.cpp the check with
// owners and modes; a Windows build implements the same declarations with
// LoadLibrary, GetCommandLineW and access control lists.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "framework/Export.h"

// A loaded shared library, unloaded when destroyed.
class TSharedLibrary {
 public:
  // Raises EAppServerError with the path and the system's reason.
  TSharedLibrary(const std::filesystem::path& aPath, bool aBindNow);
  ~TSharedLibrary();
  TSharedLibrary(const TSharedLibrary&) = delete;
  TSharedLibrary& operator=(const TSharedLibrary&) = delete;

  // The address of an exported symbol, or nullptr.
  void* FindSymbol(const char* aName) const;

 private:
  void* FHandle;
};

// The running executable's full path, with links resolved. Raises
// EAppServerError with the system's reason when it cannot be found. The one
// way the host, the service platform and the window learn it.
APPSERVER_FRAMEWORK_API std::filesystem::path ExecutablePath();

// The parameters this process was started with, after the program name, as
// the operating system keeps them (UTF-8). Read it through
// ProcessCommandLine (contracts/Command.Line.h), which reads it once.
std::vector<std::string> ProcessArguments();

// Raises EAppServerError, naming the path at fault and how to mend it, when
// a user other than root and this process's user could replace the package:
// whoever can runs code with the rights of the host, which may be a service.
// That is the file, every directory from the root down to it and every
// symbolic link on the way (with links resolved where they lie): each must
// belong to root or to this process's user and be writable by no one else,
// except that a sticky directory root owns may be shared above the
// directory that holds the package. On Windows the same rule reads owners
// and access lists, with SYSTEM and the Administrators where Linux has root
// (Package.Location.Win32.cpp). Raises it too when the path cannot be
// examined.
void RefuseUnsafePackageLocation(const std::filesystem::path& aPackagePath);
