/*
 * Checks the search for catalog packages and the loading of what it finds, on real files in a
 * temporary directory. Where only the name matters the files are empty; the loading test copies
 * the built Echo and Orders packages and puts a broken file between them. The list from
 * FindCatalogPackages goes straight into LoadCatalogPackages, so its order decides which packages
 * are already loaded when one fails. The last test covers the directory of the running executable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "framework/Catalog.h"
#include "framework/Errors.h"
#include "framework/Package.Discovery.h"
#include "tests/framework/Temporary.Directory.h"
#include "tests/support/Expect.Raises.h"

namespace {

namespace fs = std::filesystem;

const std::string Suffix(CatalogPackageSuffix());

std::string Uppercase(std::string aText) {
  // The lambda takes an unsigned char because std::toupper is undefined for negative values other
  // than EOF, and a plain char may be negative.
  std::transform(aText.begin(), aText.end(), aText.begin(), [](unsigned char c) { return std::toupper(c); });
  return aText;
}

TEST(PackageDiscoveryTest, FindsCatalogPackagesOfOneDirectoryByName) {
  // ".so" on Linux, ".dll" on Windows; the other platform's is no package.
  const std::string extension = fs::path(Suffix).extension().string();
  const std::string otherSuffix = extension == ".dll" ? ".sm.catalog.so" : ".sm.catalog.dll";
  // Distinct names, since Windows would take names differing in case alone
  // for one file.
  struct {
    std::string File;
    bool Found;
  } const cases[] = {
      {"Orders" + Suffix, true},
      {"LOUD" + Uppercase(Suffix), true},
      {"echo.Sm.Catalog" + Uppercase(extension), true},
      {"Orders.catalog" + extension, false},
      {"Orders" + Suffix + ".1", false},
      {"Orders" + otherSuffix, false},
      {"sub/Nested" + Suffix, false},
      {"sub/deeper/Deep" + Suffix, false},
  };
  TTemporaryDirectory directory;
  for (const auto& testCase : cases) directory.WriteFile(testCase.File, "");
  fs::create_directory(directory.Path() / ("Folder" + Suffix));

  const auto found = FindCatalogPackages(directory.Path());
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.File);
    const bool isFound = std::find(found.begin(), found.end(), directory.Path() / testCase.File) != found.end();
    EXPECT_EQ(isFound, testCase.Found);
  }
  // Three of the cases are expected to be found. The count also catches entries the loop never
  // asks about, such as Folder.
  EXPECT_EQ(found.size(), 3u) << "a directory named like a package is no package";
}

TEST(PackageDiscoveryTest, ListsInFileNameOrder) {
  TTemporaryDirectory directory;
  // Written out of order on purpose. "A", "b", "c" is the right order with or without regard to
  // case, so the test does not settle which of the two applies.
  for (const char* name : {"c", "A", "b"}) directory.WriteFile(name + Suffix, "");
  const auto found = FindCatalogPackages(directory.Path());
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].filename(), "A" + Suffix);
  EXPECT_EQ(found[1].filename(), "b" + Suffix);
  EXPECT_EQ(found[2].filename(), "c" + Suffix);
}

TEST(PackageDiscoveryTest, AnUnreadableDirectoryNamesItself) {
  ExpectRaises<EAppServerError>([] { FindCatalogPackages("/nonexistent/appserver"); }, {"/nonexistent/appserver"});
}

TEST(PackageDiscoveryTest, LoadingStopsAtTheFailingPackage) {
  TTemporaryDirectory directory;
  for (const char* name : {"Echo", "Orders"}) {
    const std::string package = name + Suffix;
    fs::copy_file(fs::path(APPSERVER_BIN_DIR) / package, directory.Path() / package);
  }
  // "Middle" sorts between "Echo" and "Orders", which gives one good package before the failure
  // and one after it.
  directory.WriteFile("Middle" + Suffix, "broken");
  std::vector<std::shared_ptr<IPackageLoader>> loaders;
  ExpectRaises<EAppServerError>([&] { LoadCatalogPackages(FindCatalogPackages(directory.Path()), loaders); },
                                {"Middle" + Suffix});
  ASSERT_EQ(loaders.size(), 1u) << "Echo before the broken package stays loaded, Orders after it is not loaded";
  EXPECT_EQ(loaders[0]->GetServerClassNames(), std::vector<std::string>{"TEcho"});
  EXPECT_THROW(TServerMethodFactory::Instance().CreateByName("TOrders"), EServerClassNotFound);
}

TEST(PackageDiscoveryTest, ExecutableDirectoryEndsWithASeparator) {
  const auto directory = ExecutableDirectory().string();
  ASSERT_FALSE(directory.empty());
  EXPECT_EQ(directory.back(), static_cast<char>(fs::path::preferred_separator));
  // Appending the file name directly works only because the directory ends with its separator.
  EXPECT_TRUE(fs::exists(directory + "FrameworkTest" + APPSERVER_EXECUTABLE_SUFFIX));
}

}  // namespace
