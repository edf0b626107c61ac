#include "framework/Package.Loader.h"

#include "framework/Catalog.h"
#include "framework/Errors.h"
#include "framework/Package.Registrar.h"
#include "framework/Platform.h"

TPackageLoader::TPackageLoader(const std::filesystem::path& aPath, bool aBindNow) : FPath(aPath.string()) {
  RefuseUnsafePackageLocation(aPath);
  FLibrary = std::make_unique<TSharedLibrary>(aPath, aBindNow);
  auto entry = reinterpret_cast<TCatalogPackageEntry>(FLibrary->FindSymbol(APPSERVER_PACKAGE_ENTRY_NAME));
  if (entry == nullptr) {
    throw EAppServerError("Cannot load package \"" + FPath + "\": it has no entry point \"" +
                          APPSERVER_PACKAGE_ENTRY_NAME + "\"; is it a catalog package built with the SDK?");
  }
  TCatalogRegistrar registrar;
  std::uint32_t packageAbi = 0;
  try {
    packageAbi = entry(&registrar, APPSERVER_FRAMEWORK_ABI);
  } catch (const std::exception& error) {
    FServerClassNames = registrar.GetRegisteredNames();
    UnregisterAll();
    throw EAppServerError("Cannot load package \"" + FPath + "\": " + error.what());
  }
  FServerClassNames = registrar.GetRegisteredNames();
  if (packageAbi != APPSERVER_FRAMEWORK_ABI) {
    UnregisterAll();
    throw EAppServerError("Cannot load package \"" + FPath + "\": it was built for framework ABI version " +
                          std::to_string(packageAbi) + ", but this host has version " +
                          std::to_string(APPSERVER_FRAMEWORK_ABI) + "; rebuild it against this SDK");
  }
}

TPackageLoader::~TPackageLoader() { UnregisterAll(); }

void TPackageLoader::UnregisterAll() noexcept {
  // Before the library goes: nothing in the catalog may point into it.
  for (const auto& name : FServerClassNames) TServerMethodFactory::Instance().Unregister(name);
  FServerClassNames.clear();
}
