#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/Package.Discovery.h"
#include "tests/framework/Temporary.Directory.h"
#include "tests/support/Child.Process.h"

namespace {

namespace fs = std::filesystem;

const std::string Suffix(CatalogPackageSuffix());

struct TToolRun {
  int ExitCode = -1;
  std::string Output;  // stdout and stderr, lines ending in "\n" alone
};

TToolRun RunCatalogTool(const std::vector<std::string>& aArguments) {
  const TProgramRun run =
      RunProgram(fs::path(APPSERVER_BIN_DIR) / ("appserver-catalog" APPSERVER_EXECUTABLE_SUFFIX), aArguments);
  std::string output = run.Output + run.Errors;
  output.erase(std::remove(output.begin(), output.end(), '\r'), output.end());
  return {run.ExitCode, output};
}

TEST(CatalogToolTest, ListsThePackagesBesideItWithTheirMethods) {
  const TToolRun run = RunCatalogTool({});
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  const std::string expectedParts[] = {"Echo" + Suffix + "\n  TEcho\n", "    Add(a: integer, b: integer) -> integer\n",
                                       "Orders" + Suffix + "\n  TOrders\n", "    List() -> json\n",
                                       "2 package(s), 2 server class(es)"};
  for (const std::string& expected : expectedParts) {
    EXPECT_NE(run.Output.find(expected), std::string::npos) << "lacks \"" << expected << "\" in\n" << run.Output;
  }
}

TEST(CatalogToolTest, ReportsAPackageThatFailsWithItsReason) {
  TTemporaryDirectory directory;
  fs::copy_file(fs::path(APPSERVER_BIN_DIR) / ("Echo" + Suffix), directory.Path() / ("Echo" + Suffix));
  directory.WriteFile("Zebra" + Suffix, std::string(256, 'z'));
  const TToolRun run = RunCatalogTool({directory.Path().string()});
  EXPECT_EQ(run.ExitCode, 1) << run.Output;
  EXPECT_NE(run.Output.find("  TEcho\n"), std::string::npos) << run.Output;
  EXPECT_NE(run.Output.find("appserver-catalog: Cannot load package \"" + (directory.Path() / "Zebra").string()),
            std::string::npos)
      << run.Output;
}

// Each package is loaded in a process of its own first: one that ends the
// process it loads in is named with how it ended it, and the listing goes on.
TEST(CatalogToolTest, APackageThatEndsItsProcessIsNamedAndTheListingGoesOn) {
  TTemporaryDirectory directory;
  fs::copy_file(fs::path(APPSERVER_BIN_DIR) / ("Echo" + Suffix), directory.Path() / ("Echo" + Suffix));
  // Beside the tests' packages, in a folder of their own.
  const fs::path ending = fs::path(APPSERVER_TEST_PACKAGE_DIR).string() + "-ending";
  // How the system tells of an abort and a crash. The Windows loader takes
  // a crash in a DLL's initialisation as the load's failure.
#ifdef _WIN32
  const std::string aborted = "ended the process that loaded it, with exit code 3";
  const std::string crashed = "(error 3221225501)";
#else
  const std::string aborted = "ended the process that loaded it, with signal 6";
  const std::string crashed = "ended the process that loaded it, with signal 4";
#endif
  struct {
    const char* Name;
    std::string Expected;
  } const cases[] = {
      {"EndsThrows", "while it was loading: it raised an exception that nothing caught: the static constructor failed"},
      {"EndsExits", "ended the process that loaded it, with exit code 7"},
      {"EndsAborts", aborted},
      {"EndsCrashes", crashed},
  };
  for (const auto& testCase : cases) {
    fs::copy_file(ending / (testCase.Name + Suffix), directory.Path() / (testCase.Name + Suffix));
  }
  const TToolRun run = RunCatalogTool({directory.Path().string()});
  EXPECT_EQ(run.ExitCode, 1) << run.Output;
  EXPECT_NE(run.Output.find("  TEcho\n"), std::string::npos) << run.Output;
  EXPECT_NE(run.Output.find("1 package(s), 1 server class(es); 4 package(s) failed to load"), std::string::npos)
      << run.Output;
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    const std::string named = "package \"" + (directory.Path() / (testCase.Name + Suffix)).string() + "\"";
    EXPECT_NE(run.Output.find(named), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find(testCase.Expected), std::string::npos) << run.Output;
  }
}

}  // namespace
