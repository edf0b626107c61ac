#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/framework/Temporary.Directory.h"

namespace {

struct TToolRun {
  int ExitCode = -1;
  std::string Output;  // stdout and stderr
};

TToolRun RunCatalogTool(const std::string& aArguments) {
  const std::string command = std::string(APPSERVER_BIN_DIR) + "/appserver-catalog " + aArguments + " 2>&1";
  TToolRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (std::size_t count; (count = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.Output.append(buffer, count);
  const int status = pclose(pipe);
  run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(CatalogToolTest, ListsThePackagesBesideItWithTheirMethods) {
  const TToolRun run = RunCatalogTool("");
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  for (const char* expected : {"Echo.sm.catalog.so\n  TEcho\n", "    Add(a: integer, b: integer) -> integer\n",
                               "Orders.sm.catalog.so\n  TOrders\n", "    List() -> json\n",
                               "2 package(s), 2 server class(es)"}) {
    EXPECT_NE(run.Output.find(expected), std::string::npos) << "lacks \"" << expected << "\" in\n" << run.Output;
  }
}

TEST(CatalogToolTest, ReportsAPackageThatFailsWithItsReason) {
  TTemporaryDirectory directory;
  std::filesystem::copy_file(std::filesystem::path(APPSERVER_BIN_DIR) / "Echo.sm.catalog.so",
                             directory.Path() / "Echo.sm.catalog.so");
  directory.WriteFile("Zebra.sm.catalog.so", std::string(256, 'z'));
  const TToolRun run = RunCatalogTool(directory.Path().string());
  EXPECT_EQ(run.ExitCode, 1) << run.Output;
  EXPECT_NE(run.Output.find("  TEcho\n"), std::string::npos) << run.Output;
  EXPECT_NE(run.Output.find("appserver-catalog: Cannot load package \"" + (directory.Path() / "Zebra").string()),
            std::string::npos)
      << run.Output;
}

}  // namespace
