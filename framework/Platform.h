// The framework's few operating-system calls, behind one seam: loading a
// shared library, the executable's own path, the process's command line,
// the processors it may run on, and the safety check of the location of a
// package or of the configuration file. Platform.Posix.cpp implements them
// with dlopen, /proc and sched_getaffinity, and Package.Location.Posix.cpp
// the check with owners and modes; a Windows build implements the same
// declarations with LoadLibrary, GetCommandLineW, GetProcessAffinityMask
// and access control lists.
#pragma once

#include <cstddef>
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

// The processors this process may run on (its affinity mask), at least 1:
// on a machine shared by containers or pinned services that is fewer than
// the machine has.
APPSERVER_FRAMEWORK_API std::size_t UsableProcessorCount();

// Raises this process's limit of open descriptors to the most it may have:
// every connection holds one, and the usual soft limit of 1024 would cap a
// server at about a thousand clients. Windows has no such limit to raise.
APPSERVER_FRAMEWORK_API void RaiseOpenFileLimit();

// Connects the standard streams of a program that the system starts without
// a console to the console of the process that started it, if that has one.
// Windows starts the host as a window program (no console of its own opens
// when Explorer starts it); run from a console, it attaches to that console,
// which then shows what it prints and delivers Ctrl+C, and streams that were
// missing are opened on it; streams handed over (pipes, files) stay. A
// process on Linux always has its streams: nothing to do there. Called
// first thing in main, before anything prints.
APPSERVER_FRAMEWORK_API void AttachToParentConsole();

// What a location check guards, for its messages: a package, whose code
// runs with the rights of the host, the configuration file, which says
// how the host serves, or a private key, which no one else may read either.
// They follow the one rule below.
struct TGuardedFile {
  const char* Action;      // what is refused: "load package"
  const char* Noun;        // "package"
  const char* Harm;        // what whoever replaces it could do
  const char* Neighbours;  // what others could put beside it in its folder
  const char* Disclosure = nullptr;  // a secret: what whoever reads it could do
};
inline constexpr TGuardedFile GuardedPackage{"load package", "package", "run code with the rights of this process",
                                             "packages of their own"};
inline constexpr TGuardedFile GuardedConfiguration{"read configuration file", "configuration file",
                                                   "change how this process serves", "files of their own"};
inline constexpr TGuardedFile GuardedPrivateKey{"use private key", "private key", "make this process serve a key of theirs",
                                                "files of their own", "pose as this server"};

// Raises EAppServerError, naming the path at fault and how to mend it, when
// a user other than root and this process's user could replace the file:
// whoever can runs code with the rights of the host, which may be a service,
// or changes how it serves. That is the file, every directory from the root
// down to it and every symbolic link on the way (with links resolved where
// they lie): each must belong to root or to this process's user and be
// writable by no one else, except that a sticky directory root owns may be
// shared above the directory that holds the file. On Windows the same rule
// reads owners and access lists, with SYSTEM, the Administrators and
// TrustedInstaller where Linux has root (Package.Location.Win32.cpp). A
// secret (a private key) must besides be readable by no one else. Raises
// it too when the path cannot be examined.
APPSERVER_FRAMEWORK_API void RefuseUnsafeLocation(const std::filesystem::path& aPath,
                                                  const TGuardedFile& aFile = GuardedPackage);
