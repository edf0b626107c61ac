#include "framework/Package.Discovery.h"

#include <algorithm>
#include <system_error>

#include "contracts/Text.Case.h"
#include "framework/Errors.h"
#include "framework/Package.Loader.h"
#include "framework/Platform.h"

namespace {

bool EndsWithIgnoringCase(std::string_view aText, std::string_view aSuffix) {
  // The size test comes first because the subtraction is unsigned: a name shorter than the suffix
  // would wrap around and make substr raise.
  return aText.size() >= aSuffix.size() && EqualsIgnoringCase(aText.substr(aText.size() - aSuffix.size()), aSuffix);
}

}  // namespace

std::vector<std::filesystem::path> FindCatalogPackages(const std::filesystem::path& aDirectory) {
  std::error_code error;
  std::filesystem::directory_iterator entries(aDirectory, error);
  if (error) {
    throw EAppServerError("Cannot list the catalog packages in \"" + aDirectory.string() + "\": " + error.message());
  }
  std::vector<std::filesystem::path> found;
  for (const auto& entry : entries) {
    // With an error code, an entry whose type cannot be read counts as not regular and is skipped
    // instead of raising.
    if (entry.is_regular_file(error) && EndsWithIgnoringCase(entry.path().filename().string(), CatalogPackageSuffix())) {
      found.push_back(entry.path());
    }
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
  return found;
}

std::filesystem::path ExecutableDirectory() {
  auto directory = ExecutablePath().parent_path();
  // A drive's root ("S:\\") already ends with one.
  if (!directory.native().ends_with(std::filesystem::path::preferred_separator))
    directory += std::filesystem::path::preferred_separator;
  return directory;
}

void LoadCatalogPackages(const std::vector<std::filesystem::path>& aFiles,
                         std::vector<std::shared_ptr<IPackageLoader>>& aLoaders) {
  for (const auto& file : aFiles) aLoaders.push_back(std::make_shared<TPackageLoader>(file, true));
}
