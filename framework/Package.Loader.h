// Loads one catalog package and keeps it loaded, with its registrations in
// the catalog, for as long as the loader is held.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "contracts/Catalog.Contract.h"
#include "framework/Export.h"

class TCatalogRegistrar;
class TSharedLibrary;

class APPSERVER_FRAMEWORK_API TPackageLoader final : public IPackageLoader {
 public:
  // Loads the package at the full path aPath and runs its entry point.
  // aBindNow true resolves every symbol of the package while loading, so a
  // package with a missing dependency fails here, with the system's reason,
  // and never later in the middle of a request; false defers binding to first
  // use (faster to load; only for tools that merely list a package).
  // Raises EAppServerError naming the path when others could replace the
  // package (RefuseUnsafeLocation), when the system cannot load it,
  // when it lacks the entry point, when it was built for another framework
  // ABI, when one of its server class names is already registered or one of
  // its classes names a method twice, or when its entry point raises
  // anything at all. A failed load leaves nothing of the package in the
  // catalog.
  TPackageLoader(const std::filesystem::path& aPath, bool aBindNow);
  // Removes this package's registrations, then unloads it.
  ~TPackageLoader() override;

  TPackageLoader(const TPackageLoader&) = delete;
  TPackageLoader& operator=(const TPackageLoader&) = delete;

  // The packages loaded in this process now: loaders constructed and not yet destroyed.
  static std::size_t GetLoadedCount();

  const std::string& GetPath() const override { return FPath; }
  const std::vector<std::string>& GetServerClassNames() const override { return FServerClassNames; }

 private:
  // Removes what the entry point registered so far and raises the failure.
  [[noreturn]] void Abandon(const TCatalogRegistrar& aRegistrar, const std::string& aReason);
  void UnregisterAll() noexcept;

  std::string FPath;
  std::unique_ptr<TSharedLibrary> FLibrary;
  std::vector<std::string> FServerClassNames;
};
