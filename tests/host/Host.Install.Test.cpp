// The host executable's switches that serve nothing: help, and installing
// and uninstalling its systemd unit in a unit directory of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "tests/host/Host.Executable.h"
#include "tests/support/Child.Process.h"
#include "tests/platform/service/support/Fake.Systemd.h"

namespace {

TEST(HostHelpTest, HelpDocumentsTheSwitches) {
  for (const char* form : {"--help", "/help", "-H", "/?"}) {
    SCOPED_TRACE(form);
    const TProgramRun run = RunProgram(Host, {form});
    EXPECT_EQ(run.ExitCode, 0);
    for (const char* part : {"/console", "/install", "/uninstall", "/name X", "/a ", "SIGTSTP", "APPSERVER_UNIT_DIR",
                             "/port N", "/bind ADDRESS", "/threads N", "/config FILE",
                             "/etc/appserver/appserver.json"}) {
      EXPECT_TRUE(Contains(run.Output, part)) << part;
    }
  }
}

class HostInstallTest : public ::testing::Test {
 protected:
  TProgramRun Host_(const std::vector<std::string>& aArguments) {
    return RunProgram(Host, aArguments,
                      {"APPSERVER_UNIT_DIR=" + FUnits.Path().string(), "DBUS_SYSTEM_BUS_ADDRESS=" + FBus.GetAddress()});
  }
  std::vector<std::string> UnitFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(FUnits.Path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TPrivateBus FBus;
  TFakeSystemd FSystemd{FBus.GetAddress()};
  TScratchDirectory FUnits;
};

TEST_F(HostInstallTest, InstalledUnitVerifiesAndIsHardened) {
  const TProgramRun installed = Host_({"/install", "/name:Blue"});
  ASSERT_EQ(installed.ExitCode, 0) << installed.Errors;
  EXPECT_TRUE(Contains(installed.Output, "enabled")) << installed.Output;
  const auto unitFile = FUnits.Path() / "VarnAppServer_Blue.service";
  std::ifstream file(unitFile);
  const std::string unit((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(Contains(unit, "\nDescription=Varn Application Server (Blue)\n")) << unit;
  EXPECT_TRUE(Contains(unit, "\nExecStart=\"" + std::filesystem::canonical(Host).string() + "\" /name Blue\n")) << unit;
  EXPECT_TRUE(Contains(unit, "\nType=notify\n"));
  EXPECT_EQ(FSystemd.GetCalls(),
            (std::vector<std::string>{"EnableUnitFiles VarnAppServer_Blue.service", "Reload"}));

  const TProgramRun verify = RunProgram("/usr/bin/systemd-analyze", {"verify", unitFile.string()});
  EXPECT_EQ(verify.ExitCode, 0) << verify.Output << verify.Errors;
  EXPECT_EQ(verify.Errors, "") << "systemd has warnings about the unit";

  const TProgramRun security =
      RunProgram("/usr/bin/systemd-analyze", {"security", "--offline=yes", "--no-pager", unitFile.string()});
  std::smatch score;
  const std::string report = security.Output + security.Errors;
  ASSERT_TRUE(std::regex_search(report, score, std::regex("Overall exposure level for [^:]+: ([0-9.]+)"))) << report;
  EXPECT_LE(std::stod(score[1]), 2.0) << report;
}

TEST_F(HostInstallTest, InstallTwiceAndUninstallOnlyTheNamedOne) {
  ASSERT_EQ(Host_({"/install"}).ExitCode, 0);
  ASSERT_EQ(Host_({"/install", "/name", "Blue"}).ExitCode, 0);
  const TProgramRun again = Host_({"-install", "-name", "Blue"});
  EXPECT_NE(again.ExitCode, 0);
  EXPECT_TRUE(Contains(again.Errors, "Service \"VarnAppServer_Blue\" is already installed")) << again.Errors;
  EXPECT_EQ(UnitFiles(), (std::vector<std::string>{"AppServerService.service", "VarnAppServer_Blue.service"}));

  const TProgramRun removed = Host_({"/uninstall", "/name", "Blue"});
  EXPECT_EQ(removed.ExitCode, 0) << removed.Errors;
  EXPECT_EQ(UnitFiles(), std::vector<std::string>{"AppServerService.service"});
  EXPECT_TRUE(Contains(FSystemd.GetCalls().back(), "Reload"));

  const TProgramRun missing = Host_({"/uninstall", "/name", "Blue"});
  EXPECT_NE(missing.ExitCode, 0);
  EXPECT_TRUE(Contains(missing.Errors, "Service \"VarnAppServer_Blue\" is not installed")) << missing.Errors;
  EXPECT_EQ(UnitFiles(), std::vector<std::string>{"AppServerService.service"});
}

// The unit reads the file the installing command named, by its absolute
// path, wherever systemd starts it from.
TEST_F(HostInstallTest, InstallCarriesTheConfigurationFileIntoTheUnit) {
  TScratchDirectory settings;
  std::ofstream(settings.Path() / "my settings.json") << R"({"port":8080})";
  // Named relative to the working directory, which the host inherits.
  const std::filesystem::path named = std::filesystem::relative(settings.Path() / "my settings.json");
  ASSERT_TRUE(named.is_relative());
  const TProgramRun installed = Host_({"/install", "/name", "Blue", "/config", named.string()});
  ASSERT_EQ(installed.ExitCode, 0) << installed.Errors;
  std::ifstream file(FUnits.Path() / "VarnAppServer_Blue.service");
  const std::string unit((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(Contains(unit, "\" /name Blue /config \"" + (settings.Path() / "my settings.json").string() + "\"\n"))
      << unit;
}

TEST_F(HostInstallTest, BadInstanceNamesAreRefused) {
  struct TCase {
    const char* Name;
    std::string Value;
  } cases[] = {
      {"slash", "a/b"}, {"dot dot", ".."},   {"newline", "Blue\nExecStartPre=/bin/sh"},
      {"equals", "a=b"}, {"space", "a b"}, {"65 characters", std::string(65, 'n')},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    for (const char* step : {"/install", "/uninstall"}) {
      const TProgramRun run = Host_({step, "/name", testCase.Value});
      EXPECT_EQ(run.ExitCode, 1);
      EXPECT_TRUE(Contains(run.Errors, "Refusing instance name")) << run.Errors;
    }
  }
  EXPECT_TRUE(UnitFiles().empty());
  EXPECT_TRUE(FSystemd.GetCalls().empty());
}

}  // namespace
