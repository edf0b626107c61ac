// The Windows location check's rule for one folder or file on the chain of
// a path, apart from reading it from the disk: owners and access lists as
// Windows ships them (TrustedInstaller's among them, which Wine cannot put
// on a file) are judged the same way from security descriptors.
#pragma once

#include <windows.h>

#include <filesystem>

#include "framework/Export.h"
#include "framework/Platform.h"

// Where on its chain an object lies, which picks the rights that count.
enum class TLocationPlace { UpperFolder, PackageFolder, Package };

struct TObjectSecurity {
  std::filesystem::path Path;  // the folder or file on the chain
  TLocationPlace Place;
  bool IsFolder;
  PSID Owner;  // nullptr: no owner
  PACL Dacl;   // nullptr: no access list, everyone may do everything
};

// Raises EAppServerError, as RefuseUnsafeLocation does for aPath (the file
// aFile guards), when aObject's owner is not aUser (the process's user),
// SYSTEM, the Administrators or TrustedInstaller, or its access list lets
// anyone else change what counts at its place. RefuseUnsafeLocation calls
// it for every object it reads.
APPSERVER_FRAMEWORK_API void RefuseUnsafeSecurity(const std::filesystem::path& aPath, const TGuardedFile& aFile,
                                                  PSID aUser, const TObjectSecurity& aObject);
