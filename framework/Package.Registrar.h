// What a catalog package's entry point receives: the registrar through which
// it adds its server classes to the catalog. The loader keeps the names, so
// that releasing the loader removes exactly this package's registrations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/Export.h"
#include "framework/Server.Class.Descriptor.h"

// The framework's binary interface version. A package built against another
// version is refused: its descriptors would not match ours.
#ifndef APPSERVER_FRAMEWORK_ABI
#define APPSERVER_FRAMEWORK_ABI 4u
#endif

// The C name of the one entry point every catalog package exports. The
// loader passes its ABI version; the package registers only when it matches,
// and returns its own version either way.
#define APPSERVER_PACKAGE_ENTRY_NAME "AppServerCatalogPackageEntry"

class APPSERVER_FRAMEWORK_API TCatalogRegistrar {
 public:
  // Registers a server class in the process-wide catalog. Raises
  // EAppServerError when its name is already registered or when two of its
  // methods share a name.
  void Register(TServerClassDescriptor aDescriptor);

  const std::vector<std::string>& GetRegisteredNames() const { return FRegisteredNames; }

 private:
  std::vector<std::string> FRegisteredNames;
};

extern "C" {
using TCatalogPackageEntry = std::uint32_t (*)(TCatalogRegistrar* aRegistrar, std::uint32_t aFrameworkAbi);
}
