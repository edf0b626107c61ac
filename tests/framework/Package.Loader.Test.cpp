#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "framework/Catalog.h"
#include "framework/Errors.h"
#include "framework/Package.Loader.h"
#include "tests/framework/Temporary.Directory.h"

namespace {

const std::filesystem::path BinDir = APPSERVER_BIN_DIR;
const std::filesystem::path TestPackageDir = APPSERVER_TEST_PACKAGE_DIR;

std::set<std::string> CatalogNames() {
  std::set<std::string> names;
  TServerMethodFactory::Instance().ForEach(
      [&](const std::string& aName, const IServerMethodFactory&) { names.insert(aName); });
  return names;
}

// The message of the error that loading aPath raises; fails the test when it loads.
std::string LoadError(const std::filesystem::path& aPath) {
  try {
    TPackageLoader loader(aPath, true);
  } catch (const EAppServerError& error) {
    return error.what();
  }
  ADD_FAILURE() << aPath << " loaded";
  return {};
}

void ExpectContains(const std::string& aText, const std::string& aPart) {
  EXPECT_NE(aText.find(aPart), std::string::npos) << "\"" << aText << "\" lacks \"" << aPart << "\"";
}

TEST(PackageLoaderTest, RegistrationsAppearOnLoadAndDisappearOnRelease) {
  {
    TPackageLoader echo(BinDir / "Echo.sm.catalog.so", true);
    TPackageLoader orders(BinDir / "Orders.sm.catalog.so", true);
    EXPECT_EQ(echo.GetServerClassNames(), std::vector<std::string>{"TEcho"});
    EXPECT_TRUE(CatalogNames().contains("TEcho"));
    EXPECT_TRUE(CatalogNames().contains("TOrders"));
    auto methods = TServerMethodFactory::Instance().CreateByName("TOrders");
    EXPECT_EQ(methods->GetImplementingClass().ClassName, "TOrders");
  }
  EXPECT_FALSE(CatalogNames().contains("TEcho"));
  EXPECT_FALSE(CatalogNames().contains("TOrders"));
}

TEST(PackageLoaderTest, ReleasingOneLoaderKeepsTheOthersRegistrations) {
  auto echo = std::make_unique<TPackageLoader>(BinDir / "Echo.sm.catalog.so", true);
  TPackageLoader orders(BinDir / "Orders.sm.catalog.so", true);
  echo.reset();
  EXPECT_FALSE(CatalogNames().contains("TEcho"));
  EXPECT_TRUE(CatalogNames().contains("TOrders"));
}

TEST(PackageLoaderTest, LoadFailuresNameThePathAndTheReason) {
  TTemporaryDirectory directory;
  const auto garbage = directory.WriteFile("Broken.sm.catalog.so", std::string(256, 'x'));
  struct {
    const char* Name;
    std::filesystem::path Path;
    std::vector<std::string> Expected;
  } const cases[] = {
      {"not a shared library", garbage, {garbage.string(), "invalid ELF header"}},
      {"missing file", directory.Path() / "Gone.sm.catalog.so", {"Gone.sm.catalog.so", "No such file"}},
      {"no entry point", TestPackageDir / "NoEntry.sm.catalog.so", {"NoEntry.sm.catalog.so", "no entry point"}},
      {"unresolved symbol", TestPackageDir / "MissingSymbol.sm.catalog.so",
       {"MissingSymbol.sm.catalog.so", "AppServerTestFunctionThatDoesNotExist"}},
      {"wrong framework ABI", TestPackageDir / "WrongAbi.sm.catalog.so",
       {"WrongAbi.sm.catalog.so", "framework ABI version 999", "this host has version 2"}},
      {"entry point raises a std::exception", TestPackageDir / "ThrowsStandard.sm.catalog.so",
       {"ThrowsStandard.sm.catalog.so\": the package's settings are missing"}},
      {"entry point raises something else", TestPackageDir / "ThrowsOther.sm.catalog.so",
       {"ThrowsOther.sm.catalog.so\": its entry point raised an exception that is not a std::exception"}},
      {"a method name twice in one class", TestPackageDir / "DuplicateMethod.sm.catalog.so",
       {"DuplicateMethod.sm.catalog.so\": server class \"TTwice\" registers the method \"Answer\" twice"}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    const std::string message = LoadError(testCase.Path);
    for (const auto& part : testCase.Expected) ExpectContains(message, part);
  }
  EXPECT_FALSE(CatalogNames().contains("TWrongAbi"));
  EXPECT_FALSE(CatalogNames().contains("TMissing"));
  EXPECT_FALSE(CatalogNames().contains("TThrowsOther")) << "registered before its entry point failed";
  EXPECT_FALSE(CatalogNames().contains("TTwice"));
}

TEST(PackageLoaderTest, APackageTakingARegisteredNameIsRefusedWhole) {
  TPackageLoader echo(BinDir / "Echo.sm.catalog.so", true);
  const std::string message = LoadError(TestPackageDir / "Duplicate.sm.catalog.so");
  ExpectContains(message, "Duplicate.sm.catalog.so");
  ExpectContains(message, "\"TEcho\" is already registered");
  // Its first class went with it; the Echo package's class stays.
  EXPECT_FALSE(CatalogNames().contains("TDuplicateFirst"));
  EXPECT_EQ(TServerMethodFactory::Instance().CreateByName("TEcho")->GetImplementingClass().Methods.size(), 4u);
}

}  // namespace
