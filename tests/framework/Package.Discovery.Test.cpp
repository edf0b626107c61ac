#include <gtest/gtest.h>

#include <algorithm>

#include "framework/Catalog.h"
#include "framework/Errors.h"
#include "framework/Package.Discovery.h"
#include "tests/framework/Temporary.Directory.h"

namespace {

TEST(PackageDiscoveryTest, FindsCatalogPackagesOfOneDirectoryByName) {
  struct {
    const char* File;
    bool Found;
  } const cases[] = {
      {"Orders.sm.catalog.so", true},
      {"ORDERS.SM.CATALOG.SO", true},
      {"echo.Sm.Catalog.So", true},
      {"Orders.catalog.so", false},
      {"Orders.sm.catalog.so.1", false},
      {"Orders.sm.catalog.dll", false},
      {"sub/Nested.sm.catalog.so", false},
      {"sub/deeper/Deep.sm.catalog.so", false},
  };
  TTemporaryDirectory directory;
  for (const auto& testCase : cases) directory.WriteFile(testCase.File, "");
  std::filesystem::create_directory(directory.Path() / "Folder.sm.catalog.so");

  const auto found = FindCatalogPackages(directory.Path());
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.File);
    const bool isFound = std::find(found.begin(), found.end(), directory.Path() / testCase.File) != found.end();
    EXPECT_EQ(isFound, testCase.Found);
  }
  EXPECT_EQ(found.size(), 3u) << "a directory named like a package is no package";
}

TEST(PackageDiscoveryTest, ListsInFileNameOrder) {
  TTemporaryDirectory directory;
  for (const char* file : {"c.sm.catalog.so", "A.sm.catalog.so", "b.sm.catalog.so"}) directory.WriteFile(file, "");
  const auto found = FindCatalogPackages(directory.Path());
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].filename(), "A.sm.catalog.so");
  EXPECT_EQ(found[1].filename(), "b.sm.catalog.so");
  EXPECT_EQ(found[2].filename(), "c.sm.catalog.so");
}

TEST(PackageDiscoveryTest, AnUnreadableDirectoryNamesItself) {
  try {
    FindCatalogPackages("/nonexistent/appserver");
    FAIL() << "no error raised";
  } catch (const EAppServerError& error) {
    EXPECT_NE(std::string(error.what()).find("/nonexistent/appserver"), std::string::npos) << error.what();
  }
}

TEST(PackageDiscoveryTest, LoadingStopsAtTheFailingPackage) {
  TTemporaryDirectory directory;
  for (const char* package : {"Echo.sm.catalog.so", "Orders.sm.catalog.so"}) {
    std::filesystem::copy_file(std::filesystem::path(APPSERVER_BIN_DIR) / package, directory.Path() / package);
  }
  directory.WriteFile("Middle.sm.catalog.so", "broken");
  std::vector<std::shared_ptr<IPackageLoader>> loaders;
  try {
    LoadCatalogPackages(FindCatalogPackages(directory.Path()), loaders);
    FAIL() << "no error raised";
  } catch (const EAppServerError& error) {
    EXPECT_NE(std::string(error.what()).find("Middle.sm.catalog.so"), std::string::npos) << error.what();
  }
  ASSERT_EQ(loaders.size(), 1u) << "Echo before the broken package stays loaded, Orders after it is not loaded";
  EXPECT_EQ(loaders[0]->GetServerClassNames(), std::vector<std::string>{"TEcho"});
  EXPECT_THROW(TServerMethodFactory::Instance().CreateByName("TOrders"), EServerClassNotFound);
}

TEST(PackageDiscoveryTest, ExecutableDirectoryEndsWithASeparator) {
  const auto directory = ExecutableDirectory().string();
  ASSERT_FALSE(directory.empty());
  EXPECT_EQ(directory.back(), '/');
  EXPECT_TRUE(std::filesystem::exists(directory + "FrameworkTest"));
}

}  // namespace
