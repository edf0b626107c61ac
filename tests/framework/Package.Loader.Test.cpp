/*
 * Loads real package files through TPackageLoader and looks at what the process-wide
 * TServerMethodFactory lists afterwards. Registrations last as long as their loader, so the tests
 * end them by leaving a scope or resetting a pointer. Failures go through LoadError, which turns
 * the raised EAppServerError into its message, and ExpectContains then looks for the parts that
 * matter. As the factory is shared, a loader that outlived its test would disturb the checks of
 * the next one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "framework/Catalog.h"
#include "framework/Errors.h"
#include "framework/Package.Discovery.h"
#include "framework/Package.Loader.h"
#include "framework/Package.Registrar.h"
#include "tests/framework/Load.Failure.Texts.h"
#include "tests/framework/Temporary.Directory.h"

namespace {

namespace fs = std::filesystem;

const fs::path BinDir = APPSERVER_BIN_DIR;
const fs::path TestPackageDir = APPSERVER_TEST_PACKAGE_DIR;

// aName's package file in aDirectory, with this platform's suffix.
fs::path Package(const fs::path& aDirectory, const std::string& aName) {
  // An empty aDirectory gives the bare file name, which serves to name a file inside a temporary
  // directory or to look for it in a message.
  return aDirectory / (aName + std::string(CatalogPackageSuffix()));
}

// The result is a copy of the names at this moment, so it has to be taken again after each load or
// release.
std::set<std::string> CatalogNames() {
  std::set<std::string> names;
  TServerMethodFactory::Instance().ForEach(
      [&](const std::string& aName, const IServerMethodFactory&) { names.insert(aName); });
  return names;
}

// The message of the error that loading aPath raises; fails the test when it loads.
std::string LoadError(const fs::path& aPath) {
  try {
    // The loader is local to the try block: a package that loads against expectation is released
    // again before the failure is reported. An exception of another type is not caught here and
    // fails the test by itself.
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
    TPackageLoader echo(Package(BinDir, "Echo"), true);
    TPackageLoader orders(Package(BinDir, "Orders"), true);
    EXPECT_EQ(echo.GetServerClassNames(), std::vector<std::string>{"TEcho"});
    EXPECT_TRUE(CatalogNames().contains("TEcho"));
    EXPECT_TRUE(CatalogNames().contains("TOrders"));
    // Declared after both loaders, this object is destroyed before them, while the Orders package
    // that made it is still loaded.
    auto methods = TServerMethodFactory::Instance().CreateByName("TOrders");
    EXPECT_EQ(methods->GetImplementingClass().ClassName, "TOrders");
  }
  EXPECT_FALSE(CatalogNames().contains("TEcho"));
  EXPECT_FALSE(CatalogNames().contains("TOrders"));
}

TEST(PackageLoaderTest, ReleasingOneLoaderKeepsTheOthersRegistrations) {
  // Held by pointer so that it can be released in mid-test while the other loader lives on.
  auto echo = std::make_unique<TPackageLoader>(Package(BinDir, "Echo"), true);
  TPackageLoader orders(Package(BinDir, "Orders"), true);
  echo.reset();
  EXPECT_FALSE(CatalogNames().contains("TEcho"));
  EXPECT_TRUE(CatalogNames().contains("TOrders"));
}

TEST(PackageLoaderTest, LoadFailuresNameThePathAndTheReason) {
  TTemporaryDirectory directory;
  // The file exists and has the right suffix, so only its content, 256 times the letter x, can
  // make the load fail.
  const auto garbage = directory.WriteFile(Package({}, "Broken"), std::string(256, 'x'));
  const auto gone = Package(directory.Path(), "Gone");
  const auto missingSymbol = Package(TestPackageDir, "MissingSymbol");
  const std::string suffix(CatalogPackageSuffix());
  struct {
    const char* Name;
    fs::path Path;
    std::vector<std::string> Expected;
  } const cases[] = {
      {"not a shared library", garbage, {garbage.string(), NotALibraryText(garbage)}},
      {"missing file", gone, {gone.filename().string(), NoSuchFileText()}},
      {"no entry point", Package(TestPackageDir, "NoEntry"), {"NoEntry" + suffix, "no entry point"}},
      {"unresolved symbol", missingSymbol, {missingSymbol.filename().string(), UnresolvedImportText(missingSymbol)}},
      {"wrong framework ABI", Package(TestPackageDir, "WrongAbi"),
       {"WrongAbi" + suffix, "framework ABI version 999", "this host has version " + std::to_string(APPSERVER_FRAMEWORK_ABI)}},
      {"entry point raises a std::exception", Package(TestPackageDir, "ThrowsStandard"),
       {"ThrowsStandard" + suffix + "\": the package's settings are missing"}},
      {"entry point raises something else", Package(TestPackageDir, "ThrowsOther"),
       {"ThrowsOther" + suffix + "\": its entry point raised an exception that is not a std::exception"}},
      {"a method name twice in one class", Package(TestPackageDir, "DuplicateMethod"),
       {"DuplicateMethod" + suffix + "\": server class \"TTwice\" registers the method \"Answer\" twice"}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    const std::string message = LoadError(testCase.Path);
    // Each expected part must occur somewhere in the message. For WrongAbi these are the file
    // name, the package's version 999 and the host's own version, so that a reader sees both sides
    // of the mismatch.
    for (const auto& part : testCase.Expected) ExpectContains(message, part);
  }
  // A failed load must leave no class in the catalog, whether the entry point was refused, raised
  // an exception or registered something invalid.
  EXPECT_FALSE(CatalogNames().contains("TWrongAbi"));
  EXPECT_FALSE(CatalogNames().contains("TMissing"));
  EXPECT_FALSE(CatalogNames().contains("TThrowsOther")) << "registered before its entry point failed";
  EXPECT_FALSE(CatalogNames().contains("TTwice"));
}

TEST(PackageLoaderTest, APackageTakingARegisteredNameIsRefusedWhole) {
  // Has to stay alive during the second load, since the name clash exists only while TEcho is
  // registered.
  TPackageLoader echo(Package(BinDir, "Echo"), true);
  const std::string message = LoadError(Package(TestPackageDir, "Duplicate"));
  ExpectContains(message, Package({}, "Duplicate").string());
  ExpectContains(message, "\"TEcho\" is already registered");
  // Its first class went with it; the Echo package's class stays.
  EXPECT_FALSE(CatalogNames().contains("TDuplicateFirst"));
  // Finding TEcho with all seven methods shows that undoing the refused package did not touch the
  // entry that was there first.
  EXPECT_EQ(TServerMethodFactory::Instance().CreateByName("TEcho")->GetImplementingClass().Methods.size(), 7u);
}

}  // namespace
