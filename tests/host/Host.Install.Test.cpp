// The host executable's switches that serve nothing: help, and installing
// and uninstalling its systemd unit in a unit directory of the test's own.
// The host installed is a copy in a directory the unit's service could
// reach, since /install refuses one it could not (one in the build tree may
// lie under /home); the refusal is tried too.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "contracts/Service.Contract.h"
#include "tests/host/Host.Executable.h"
#include "tests/support/Child.Process.h"
#include "tests/platform/service/support/Fake.Systemd.h"
#include "tests/platform/service/support/Service.Reachable.Directory.h"

namespace {

// Each spelling of the help switch runs the host as a process of its own. Help is compared by
// fragments, so wording and order may change freely, but a renamed switch, signal or exit code has
// to be changed here as well.
TEST(HostHelpTest, HelpDocumentsTheSwitches) {
  for (const char* form : {"--help", "/help", "-H", "/?"}) {
    SCOPED_TRACE(form);
    const TProgramRun run = RunProgram(Host, {form});
    EXPECT_EQ(run.ExitCode, 0);
    for (const char* part : {"/console", "/install", "/uninstall", "/name X", "/a ", "SIGTSTP", "APPSERVER_UNIT_DIR",
                             "/port N", "/bind ADDRESS", "/threads N", "/config FILE", "/tls-certificate FILE",
                             "/tls-key FILE", "/tls-port N",
                             "/etc/appserver/appserver.json", "SIGHUP", "SIGQUIT", "SIGUSR1", "kill -CONT",
                             "Exit codes:", "3  the configuration file or a package is refused"}) {
      EXPECT_TRUE(Contains(run.Output, part)) << part;
    }
  }
}

// Built from BinDirectory, whose definition comes earlier through the included header, so it is
// initialized before this list. CopyHostWith keeps the file names, which the refusal test relies
// on when it looks for "Orders.sm.catalog.so" beside the host.
const std::vector<std::filesystem::path> ExamplePackages{BinDirectory / "Echo.sm.catalog.so",
                                                         BinDirectory / "Orders.sm.catalog.so"};

// Runs a copy of the host that the unit's service could reach when root
// can make one, else the host in the tests' bin/.
class HostInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (FHostDirectory.Available()) CopyHostWith(FHostDirectory.Path(), ExamplePackages);
  }
  // Chooses by the same Available() test as SetUp. If the two conditions drifted apart, this could
  // name a copy that was never made.
  std::filesystem::path InstalledHost() const {
    return FHostDirectory.Available() ? FHostDirectory.Path() / "appserver-host" : Host;
  }
  // The two environment entries keep a run off the machine's own systemd: unit files go to FUnits,
  // and bus calls go to the private bus where FSystemd records them.
  TProgramRun Host_(const std::vector<std::string>& aArguments) {
    return RunProgram(InstalledHost(), aArguments,
                      {"APPSERVER_UNIT_DIR=" + FUnits.Path().string(), "DBUS_SYSTEM_BUS_ADDRESS=" + FBus.GetAddress()});
  }
  std::vector<std::string> UnitFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(FUnits.Path())) {
      names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives no particular order, and the tests compare whole vectors.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The order of these members matters: FSystemd takes its address from FBus, so the bus must be
  // constructed first, and it is destroyed after the fake that uses it.
  TPrivateBus FBus;
  TFakeSystemd FSystemd{FBus.GetAddress()};
  TServiceReachableDirectory FHostDirectory;
  TScratchDirectory FUnits;
};

// The tests whose install must succeed.
class HostInstallReachableTest : public HostInstallTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the base class copies nothing, and GoogleTest then leaves
    // out the test body too.
    if (!FHostDirectory.Available()) GTEST_SKIP() << TServiceReachableDirectory::WhyUnavailable;
    HostInstallTest::SetUp();
  }
};

TEST_F(HostInstallReachableTest, InstalledUnitVerifiesAndIsHardened) {
  // The colon form of the switch. The other tests pass the name as a separate argument, and the
  // unit is expected to hold that form, "/name Blue", whichever one was typed.
  const TProgramRun installed = Host_({"/install", "/name:Blue"});
  ASSERT_EQ(installed.ExitCode, 0) << installed.Errors;
  EXPECT_TRUE(Contains(installed.Output, "enabled")) << installed.Output;
  const auto unitFile = FUnits.Path() / "VarnAppServer_Blue.service";
  std::ifstream file(unitFile);
  const std::string unit((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The newlines at both ends make these checks match a whole line: "\nType=notify\n" would not
  // accept "Type=notify-reload".
  EXPECT_TRUE(Contains(unit, "\nDescription=Varn Application Server (Blue)\n")) << unit;
  EXPECT_TRUE(Contains(unit, "\nExecStart=\"" + std::filesystem::canonical(InstalledHost()).string() + "\" /name Blue\n"))
      << unit;
  EXPECT_TRUE(Contains(unit, "\nType=notify\n"));
  // systemd does not restart a service that ends with one of these codes. The help text gives 3 as
  // a refused configuration file or package, which a restart would only meet again.
  EXPECT_TRUE(Contains(unit, "\nRestartPreventExitStatus=2 3\n")) << unit;
  // The whole list is compared, so the order counts, and an extra call, such as one starting the
  // service, would fail the test.
  EXPECT_EQ(FSystemd.GetCalls(),
            (std::vector<std::string>{"EnableUnitFiles VarnAppServer_Blue.service", "Reload"}));

  const TProgramRun verify = RunProgram("/usr/bin/systemd-analyze", {"verify", unitFile.string()});
  EXPECT_EQ(verify.ExitCode, 0) << verify.Output << verify.Errors;
  // Checked apart from the exit code, since systemd-analyze can print a warning and still exit
  // with 0.
  EXPECT_EQ(verify.Errors, "") << "systemd has warnings about the unit";

  // With --offline=yes the unit file itself is rated, so the service need not be loaded in a
  // running systemd.
  const TProgramRun security =
      RunProgram("/usr/bin/systemd-analyze", {"security", "--offline=yes", "--no-pager", unitFile.string()});
  std::smatch score;
  const std::string report = security.Output + security.Errors;
  // Asserted, because the next line converts the captured number. From "Overall exposure level for
  // VarnAppServer_Blue.service: 1.5 OK" the group takes "1.5"; a lower score means less exposure,
  // and 2.0 is the highest accepted.
  ASSERT_TRUE(std::regex_search(report, score, std::regex("Overall exposure level for [^:]+: ([0-9.]+)"))) << report;
  EXPECT_LE(std::stod(score[1]), 2.0) << report;
}

TEST_F(HostInstallReachableTest, InstallTwiceAndUninstallOnlyTheNamedOne) {
  ASSERT_EQ(Host_({"/install"}).ExitCode, 0);
  ASSERT_EQ(Host_({"/install", "/name", "Blue"}).ExitCode, 0);
  // The dash spelling has to lead to the same service as the slash spelling above, so this counts
  // as a second install of Blue and must leave both unit files in place.
  const TProgramRun again = Host_({"-install", "-name", "Blue"});
  EXPECT_NE(again.ExitCode, 0);
  EXPECT_TRUE(Contains(again.Errors, "Service \"VarnAppServer_Blue\" is already installed")) << again.Errors;
  EXPECT_EQ(UnitFiles(), (std::vector<std::string>{"AppServerService.service", "VarnAppServer_Blue.service"}));

  const TProgramRun removed = Host_({"/uninstall", "/name", "Blue"});
  EXPECT_EQ(removed.ExitCode, 0) << removed.Errors;
  EXPECT_EQ(UnitFiles(), std::vector<std::string>{"AppServerService.service"});
  EXPECT_TRUE(Contains(FSystemd.GetCalls().back(), "Reload"));

  // The unit file went with the first uninstall, so the same command now fails, and the unnamed
  // service must still be untouched.
  const TProgramRun missing = Host_({"/uninstall", "/name", "Blue"});
  EXPECT_NE(missing.ExitCode, 0);
  EXPECT_TRUE(Contains(missing.Errors, "Service \"VarnAppServer_Blue\" is not installed")) << missing.Errors;
  EXPECT_EQ(UnitFiles(), std::vector<std::string>{"AppServerService.service"});
}

// The unit reads the file the installing command named, by its absolute
// path, wherever systemd starts it from.
TEST_F(HostInstallReachableTest, InstallCarriesTheConfigurationFileIntoTheUnit) {
  // The space in the name is deliberate: unquoted, systemd would split the path into two
  // arguments.
  const std::filesystem::path file = FHostDirectory.Path() / "my settings.json";
  std::ofstream(file) << R"({"port":8080})";
  // Named relative to the working directory, which the host inherits.
  const std::filesystem::path named = std::filesystem::relative(file);
  // Guards the premise of the test: given an absolute path, the host could pass it on unchanged
  // and the check below would prove nothing.
  ASSERT_TRUE(named.is_relative());
  const TProgramRun installed = Host_({"/install", "/name", "Blue", "/config", named.string()});
  ASSERT_EQ(installed.ExitCode, 0) << installed.Errors;
  std::ifstream unitFile(FUnits.Path() / "VarnAppServer_Blue.service");
  const std::string unit((std::istreambuf_iterator<char>(unitFile)), std::istreambuf_iterator<char>());
  // The leading quote closes the executable's path, so the line has to end as: appserver-host"
  // /name Blue /config "<directory>/my settings.json".
  EXPECT_TRUE(Contains(unit, "\" /name Blue /config \"" + file.string() + "\"\n")) << unit;
}

// With TLS, the unit hands the service the key that only root may read as a
// credential, and the certificate too where the service could not read it;
// the TLS switches go on to the service as /config does.
TEST_F(HostInstallReachableTest, InstallWithTlsPassesTheKeyAsACredential) {
  namespace fs = std::filesystem;
  const fs::path base = FHostDirectory.Path();
  fs::create_directory(base / "private");
  // With mode 0700 on the directory, private/chain.pem is out of other users' reach although its
  // own mode is 0644. This is what sets the second case apart from the first.
  fs::permissions(base / "private", fs::perms(0700));
  for (const auto& [file, mode] : std::initializer_list<std::pair<fs::path, int>>{
           {"key.pem", 0600}, {"open-key.pem", 0644}, {"chain.pem", 0644}, {"private/chain.pem", 0644}}) {
    // The text is no real certificate or key, and two cases below still expect success, so an
    // install that parsed these files would break them. The mode is set after writing because the
    // umask shapes the mode a file is created with.
    std::ofstream(base / file) << "PEM";
    fs::permissions(base / file, fs::perms(mode));
  }
  const struct {
    const char* Name;
    fs::path Certificate;
    fs::path Key;
    std::vector<std::string> Lines;  // of the unit; none when refused
    std::string Said;
  } cases[] = {
      {"a certificate the service reads", base / "chain.pem", base / "key.pem",
       {"LoadCredential=tls-key:" + (base / "key.pem").string()}, "enabled"},
      {"a certificate it could not read", base / "private/chain.pem", base / "key.pem",
       {"LoadCredential=tls-key:" + (base / "key.pem").string(),
        "LoadCredential=tls-certificate:" + (base / "private/chain.pem").string()},
       "systemd hands it a copy made at each start: a new one takes a restart"},
      {"a key others may read", base / "chain.pem", base / "open-key.pem", {},
       "other users may read or write it (chmod o-rw \"" + (base / "open-key.pem").string() + "\")"},
  };
  // The cases share the name Green, so each must end with no such unit: a refused one writes none,
  // and an accepted one is uninstalled at the end. The assertions stop the whole test, as a
  // leftover unit would spoil the next case.
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    const TProgramRun installed = Host_({"/install", "/name", "Green", "/tls-certificate", testCase.Certificate.string(),
                                         "/tls-key", testCase.Key.string(), "/tls-port", "8443"});
    // Both streams are joined because success is reported on standard output and a refusal on
    // standard error.
    EXPECT_TRUE(Contains(installed.Output + installed.Errors, testCase.Said)) << installed.Output << installed.Errors;
    const fs::path unitFile = FUnits.Path() / "VarnAppServer_Green.service";
    if (testCase.Lines.empty()) {
      EXPECT_NE(installed.ExitCode, 0);
      EXPECT_FALSE(fs::exists(unitFile)) << "a refused unit was written";
      continue;
    }
    ASSERT_EQ(installed.ExitCode, 0) << installed.Errors;
    std::ifstream file(unitFile);
    const std::string unit((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::size_t credentials = 0;
    for (const auto& line : testCase.Lines) EXPECT_TRUE(Contains(unit, "\n" + line + "\n")) << line << "\n" << unit;
    // Counts every credential line, so one that Lines does not name is noticed too: a certificate
    // credential in the first case would make 2 where 1 is expected. Searching on from at + 1
    // steps past the match just found.
    for (std::size_t at = unit.find("\nLoadCredential="); at != std::string::npos; at = unit.find("\nLoadCredential=", at + 1)) {
      ++credentials;
    }
    EXPECT_EQ(credentials, testCase.Lines.size()) << unit;
    // The unit has an order of its own, port, certificate, key, whatever order the command used.
    // The paths are expected unquoted here, unlike the one with a space in the /config test.
    EXPECT_TRUE(Contains(unit, " /name Green /tls-port 8443 /tls-certificate " + testCase.Certificate.string() +
                                   " /tls-key " + testCase.Key.string() + "\n"))
        << unit;
    const TProgramRun verify = RunProgram("/usr/bin/systemd-analyze", {"verify", unitFile.string()});
    EXPECT_EQ(verify.ExitCode, 0) << verify.Output << verify.Errors;
    ASSERT_EQ(Host_({"/uninstall", "/name", "Green"}).ExitCode, 0);
  }
}

// What the service could not reach is refused before anything is written,
// saying why and what to do instead.
TEST(HostInstallRefusalTest, WhatTheServiceCannotReachIsNotInstalled) {
  TPrivateBus bus;
  TFakeSystemd systemd(bus.GetAddress());
  TScratchDirectory units;
  TScratchDirectory temporary;  // in /tmp, which the unit's PrivateTmp hides
  CopyHostWith(temporary.Path(), ExamplePackages);
  std::ofstream(temporary.Path() / "appserver.json") << "{}";
  TServiceReachableDirectory reachable;
  // Without a reachable directory the /tmp case still runs; the loop skips the cases whose host
  // would lie in it.
  if (reachable.Available()) CopyHostWith(reachable.Path(), ExamplePackages);
  const struct {
    const char* Name;
    std::filesystem::path Host;
    std::vector<std::string> Arguments;
    // Mode given to the Orders package beside the host for the length of one case. 0644 lets the
    // service's user read it, so that the case's own reason decides; 0600 is itself the reason for
    // refusal.
    std::filesystem::perms PackageMode;
    std::vector<std::string> Expected;
  } cases[] = {
      {"a host in /tmp", temporary.Path() / "appserver-host", {"/install"}, std::filesystem::perms(0644),
       {"the service could not run its executable \"" + (temporary.Path() / "appserver-host").string() + "\"",
        "which systemd hides from the service (PrivateTmp=yes)", "cmake --install", ".deb"}},
      {"a configuration file in /tmp", reachable.Path() / "appserver-host",
       {"/install", "/config", (temporary.Path() / "appserver.json").string()}, std::filesystem::perms(0644),
       {"could not read its configuration file", "PrivateTmp=yes", "/etc/appserver/"}},
      {"a package its user may not read", reachable.Path() / "appserver-host", {"/install"},
       std::filesystem::perms(0600),
       {"could not load its package \"" + (reachable.Path() / "Orders.sm.catalog.so").string() + "\"",
        "may not load it (chmod o+r"}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    if (testCase.Host.parent_path() == reachable.Path() && !reachable.Available()) {
      std::cout << "[ SKIPPED  ] " << testCase.Name << ": " << TServiceReachableDirectory::WhyUnavailable << "\n";
      continue;
    }
    const std::filesystem::path package = testCase.Host.parent_path() / "Orders.sm.catalog.so";
    std::filesystem::permissions(package, testCase.PackageMode);
    const TProgramRun run = RunProgram(testCase.Host, testCase.Arguments,
                                       {"APPSERVER_UNIT_DIR=" + units.Path().string(),
                                        "DBUS_SYSTEM_BUS_ADDRESS=" + bus.GetAddress()});
    // Put back at once, since cases share a directory and the next one would otherwise be refused
    // for its package.
    std::filesystem::permissions(package, std::filesystem::perms(0644));
    // An install that fails gives 1, not the 3 that the help text lists for a refused
    // configuration file or package.
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_TRUE(Contains(run.Errors, "Cannot install service \"AppServerService\": ")) << run.Errors;
    for (const auto& part : testCase.Expected) EXPECT_TRUE(Contains(run.Errors, part)) << run.Errors;
  }
  // The cases share one unit directory and one fake systemd, so checking once after the loop
  // covers them all.
  EXPECT_TRUE(std::filesystem::is_empty(units.Path())) << "a refused unit was written";
  EXPECT_TRUE(systemd.GetCalls().empty());
}

// Uses the plain fixture, so it also runs where no reachable directory can be made: a bad name is
// refused before the host's location matters.
TEST_F(HostInstallTest, BadInstanceNamesAreRefused) {
  // Each value breaks the rule in its own way: the slash would lead into another directory, the
  // newline would begin a second directive in the unit, and 65 characters is one over the limit of
  // 64.
  struct TCase {
    const char* Name;
    std::string Value;
  } cases[] = {
      {"slash", "a/b"}, {"dot dot", ".."},   {"newline", "Blue\nExecStartPre=/bin/sh"},
      {"equals", "a=b"}, {"space", "a b"}, {"65 characters", std::string(65, 'n')},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    // Uninstall must refuse the name as a bad switch as well, rather than look for such a service
    // and report that it is not installed.
    for (const char* step : {"/install", "/uninstall"}) {
      const TProgramRun run = Host_({step, "/name", testCase.Value});
      EXPECT_EQ(run.ExitCode, HostExitCode::BadSwitch);
      EXPECT_TRUE(Contains(run.Errors, "The switch \"/name\" takes 1 to 64 letters")) << run.Errors;
    }
  }
  EXPECT_TRUE(UnitFiles().empty());
  EXPECT_TRUE(FSystemd.GetCalls().empty());
}

}  // namespace
