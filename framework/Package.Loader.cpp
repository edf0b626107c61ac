#include "framework/Package.Loader.h"

#include <atomic>

#include "framework/Catalog.h"
#include "framework/Errors.h"
#include "framework/Package.Load.Watch.h"
#include "framework/Package.Registrar.h"
#include "framework/Platform.h"

namespace {

std::atomic<std::size_t> loadedCount{0};

}  // namespace

TPackageLoader::TPackageLoader(const std::filesystem::path& aPath, bool aBindNow) : FPath(aPath.string()) {
  RefuseUnsafeLocation(aPath);
  // The package's static constructors run as it is loaded, its entry point after.
  const TPackageLoadWatch watch(aPath);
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
    Abandon(registrar, error.what());
  } catch (...) {
    // Nothing can say what it was; without this it would end the process
    // with no word of which package failed.
    Abandon(registrar, "its entry point raised an exception that is not a std::exception");
  }
  if (packageAbi != APPSERVER_FRAMEWORK_ABI) {
    Abandon(registrar, "it was built for framework ABI version " + std::to_string(packageAbi) +
                           ", but this host has version " + std::to_string(APPSERVER_FRAMEWORK_ABI) +
                           "; rebuild it against this SDK");
  }
  FServerClassNames = registrar.GetRegisteredNames();
  ++loadedCount;
}

// The destructor does not run for a loader whose constructor raises, so the names registered so
// far are removed here, while FLibrary still holds the library.
void TPackageLoader::Abandon(const TCatalogRegistrar& aRegistrar, const std::string& aReason) {
  FServerClassNames = aRegistrar.GetRegisteredNames();
  UnregisterAll();
  throw EAppServerError("Cannot load package \"" + FPath + "\": " + aReason);
}

TPackageLoader::~TPackageLoader() {
  UnregisterAll();
  --loadedCount;
}

std::size_t TPackageLoader::GetLoadedCount() { return loadedCount.load(); }

void TPackageLoader::UnregisterAll() noexcept {
  // Before the library goes: nothing in the catalog may point into it.
  for (const auto& name : FServerClassNames) TServerMethodFactory::Instance().Unregister(name);
  FServerClassNames.clear();
}
