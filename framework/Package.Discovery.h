// Finding and loading the catalog packages of one directory.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "contracts/Catalog.Contract.h"
#include "framework/Export.h"

// "*.sm.catalog.so" on Linux, "*.sm.catalog.dll" on Windows.
APPSERVER_FRAMEWORK_API std::string_view CatalogPackageSuffix();

// The regular files directly in aDirectory (not in its subdirectories) whose
// names end in the catalog package suffix, compared without regard to case,
// as full paths sorted by file name so that loading order is deterministic.
// Raises EAppServerError when the directory cannot be read.
APPSERVER_FRAMEWORK_API std::vector<std::filesystem::path> FindCatalogPackages(const std::filesystem::path& aDirectory);

// The directory that holds the running executable, with its trailing separator.
APPSERVER_FRAMEWORK_API std::filesystem::path ExecutableDirectory();

// Loads each package of aFiles in order (bind-now), appending its loader to
// aLoaders. The first package that fails stops the loading: its error
// propagates, the packages after it are not loaded, and the ones before it
// stay in aLoaders.
APPSERVER_FRAMEWORK_API void LoadCatalogPackages(const std::vector<std::filesystem::path>& aFiles,
                                                 std::vector<std::shared_ptr<IPackageLoader>>& aLoaders);
