// The framework's few operating-system calls, behind one seam: loading a
// shared library, the executable's own path, and the safety check of a
// package's location. Platform.Posix.cpp implements them with dlopen;
// a Windows build implements the same declarations with LoadLibrary.
#pragma once

#include <filesystem>
#include <string>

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

// The running executable's full path.
std::filesystem::path ExecutablePath();

// Raises EAppServerError when the package file or its directory can be
// changed by users other than its owner: whoever can replace the file runs
// code with the rights of the host, which may be a service.
void RefuseUnsafePackageLocation(const std::filesystem::path& aPackagePath);
