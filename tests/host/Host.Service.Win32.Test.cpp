// The host executable as users meet it on Windows: installed as a service of
// the real service control manager (Wine's in this build) and controlled
// through it, two instances side by side, and serving in a console. The
// test's own network namespace gives it port 80.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "framework/Platform.Win32.h"
#include "tests/host/Host.Executable.h"
#include "tests/platform/service/support/Service.Controller.Win32.h"
#include "tests/support/Child.Process.h"
#include "tests/support/Http.Test.Client.h"

namespace {

const std::filesystem::path ServiceControllerProgram =
    std::filesystem::absolute(APPSERVER_SERVICE_CONTROLLER).make_preferred();

// True while the registry holds the service's key, where the manager keeps
// what it knows of the service.
bool ServiceKeyExists(const std::string& aServiceName) {
  HKEY key = nullptr;
  const std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\" + WideText(aServiceName);
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Runs the host with aArguments and expects it to succeed.
std::string HostSays(const std::vector<std::string>& aArguments) {
  const TProgramRun run = RunProgram(Host, aArguments);
  EXPECT_EQ(run.ExitCode, 0) << run.Output << run.Errors;
  return run.Output;
}

TEST(HostHelpTest, HelpDocumentsTheSwitchesInWindowsTerms) {
  for (const char* form : {"--help", "/help", "-H", "/?"}) {
    SCOPED_TRACE(form);
    const std::string help = HostSays({form});
    for (const char* part : {"*.sm.catalog.dll", "service control manager", "/console", "Ctrl+Break", "/install",
                             "/uninstall", "/name X", "/a ", "/port N", "/bind ADDRESS", "/threads N",
                             "/config FILE", "appserver.json"}) {
      EXPECT_TRUE(Contains(help, part)) << part;
    }
    EXPECT_FALSE(Contains(help, "systemd")) << help;
    EXPECT_FALSE(Contains(help, "/etc/")) << help;
  }
}

// S: is the tests' copy of bin/ (tests/support/Wine.Test.sh), so the host
// lies at a drive's root.
TEST(HostHelpTest, AtADriveRootPathsHaveOneSeparator) {
  const TProgramRun run = RunProgram("S:\\appserver-host.exe", {"/help"});
  EXPECT_TRUE(Contains(run.Output, "  S:\\appserver.json")) << run.Output;
  EXPECT_FALSE(Contains(run.Output, "S:\\\\")) << run.Output;
}

// The tests run without a display unless they ask for one.
TEST(HostWindowTest, WithoutADesktopTheWindowSaysSoAndPointsToConsole) {
  const TProgramRun run = RunProgram(Host, {"/a"});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_TRUE(Contains(run.Errors, "Cannot open the service manager window: no desktop is available to show it on"))
      << run.Errors;
  EXPECT_TRUE(Contains(run.Errors, "Run \"appserver-host /console\" to serve without a window.")) << run.Errors;
}

TEST(HostServiceTest, InstalledServiceServesPausesContinuesStopsAndGoes) {
  EXPECT_TRUE(Contains(HostSays({"/install"}), "Installed service \"AppServerService\" (Varn Application Server)"));
  EXPECT_TRUE(ServiceKeyExists("AppServerService"));
  {
    const TServiceController service("AppServerService");
    service.Start();
    ASSERT_TRUE(service.WaitForState(SERVICE_RUNNING)) << ServiceStateName(service.Query().dwCurrentState);
    ASSERT_TRUE(WaitFor(EchoAnswers));
    EXPECT_EQ(HttpRequest(HttpPort, "GET", "/appserver/rest/TEcho/Echo/hello").Header("access-control-allow-origin"),
              "*");

    // State kept in a session is gone after a pause.
    const auto added = HttpRequest(HttpPort, "GET", "/appserver/rest/TOrders/Add/apple");
    const std::string session = added.Header("x-appserver-session");
    ASSERT_FALSE(session.empty()) << added.Status << " " << added.Body;

    // Through the controller program, as by hand: Wine's sc cannot pause.
    const TProgramRun paused = RunProgram(ServiceControllerProgram, {"pause", "AppServerService"});
    EXPECT_TRUE(Contains(paused.Output, "AppServerService: PAUSED (exit code 0")) << paused.Output << paused.Errors;
    EXPECT_FALSE(PortAcceptsConnections(HttpPort)) << "a paused service closes its port";

    const TProgramRun continued = RunProgram(ServiceControllerProgram, {"continue", "AppServerService"});
    EXPECT_TRUE(Contains(continued.Output, "AppServerService: RUNNING")) << continued.Output << continued.Errors;
    ASSERT_TRUE(WaitFor(EchoAnswers));
    const auto afterPause =
        HttpRequest(HttpPort, "GET", "/appserver/rest/TOrders/Count", "", {{"X-AppServer-Session", session}});
    EXPECT_NE(afterPause.Header("x-appserver-session"), session) << "the session of before the pause still serves";
    EXPECT_EQ(afterPause.Body, R"({"result":[0]})");

    service.Control(SERVICE_CONTROL_STOP);
    ASSERT_TRUE(service.WaitForState(SERVICE_STOPPED));
    EXPECT_EQ(service.Query().dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
    EXPECT_FALSE(PortAcceptsConnections(HttpPort));
  }
  EXPECT_TRUE(Contains(HostSays({"/uninstall"}), "Removed service \"AppServerService\""));
  EXPECT_FALSE(ServiceInstalled("AppServerService")) << "uninstalling leaves nothing in the manager";
  EXPECT_FALSE(ServiceKeyExists("AppServerService")) << "nor in the registry";
}

TEST(HostServiceTest, TwoInstancesSideBySideAndTheSecondStartFindsPort80Taken) {
  HostSays({"/install"});
  EXPECT_TRUE(Contains(HostSays({"/install", "/name", "Blue"}),
                       "Installed service \"VarnAppServer_Blue\" (Varn Application Server (Blue))"));
  const TProgramRun again = RunProgram(Host, {"-install", "-name:Blue"});
  EXPECT_NE(again.ExitCode, 0);
  EXPECT_TRUE(Contains(again.Errors, "Service \"VarnAppServer_Blue\" is already installed")) << again.Errors;
  {
    const TServiceController first("AppServerService");
    const TServiceController second("VarnAppServer_Blue");
    EXPECT_TRUE(Contains(second.Configuration(), "appserver-host.exe\" /name Blue")) << second.Configuration();
    first.Start();
    ASSERT_TRUE(first.WaitForState(SERVICE_RUNNING));
    ASSERT_TRUE(WaitFor(EchoAnswers));

    second.Start();
    ASSERT_TRUE(second.WaitForState(SERVICE_STOPPED));
    EXPECT_EQ(second.Query().dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(second.Query().dwServiceSpecificExitCode, 1u);
    EXPECT_TRUE(EchoAnswers()) << "the first instance keeps serving";

    // What the failed start sends to the event log, as the console shows it.
    const TProgramRun console = RunProgram(Host, {"/console", "/name", "Blue"});
    EXPECT_EQ(console.ExitCode, 1);
    EXPECT_TRUE(Contains(console.Errors, "Service \"VarnAppServer_Blue\" failed to start: Cannot listen on port 80"))
        << console.Errors;

    // A user who starts the host while its service runs gets the service
    // program, which the manager did not start.
    const TProgramRun user = RunProgram(Host, {});
    EXPECT_EQ(user.ExitCode, 1);
    EXPECT_TRUE(Contains(user.Errors, "was not started by the service control manager")) << user.Errors;

    first.Control(SERVICE_CONTROL_STOP);
    ASSERT_TRUE(first.WaitForState(SERVICE_STOPPED));
  }
  HostSays({"/uninstall", "/name", "Blue"});
  HostSays({"/uninstall"});
  EXPECT_FALSE(ServiceInstalled("VarnAppServer_Blue"));
  EXPECT_FALSE(ServiceInstalled("AppServerService"));
}

// Wine delivers no console control event to a child (GenerateConsoleCtrlEvent
// fails on its consoles), so the stop by Ctrl+C or Ctrl+Break is not tested
// here; the child is ended when the test is done.
TEST(HostServiceTest, ConsoleServesInTheForeground) {
  TChildProcess host(Host, {"/console"});
  ASSERT_TRUE(WaitFor(EchoAnswers, std::chrono::seconds(20))) << host.StandardOutput() << host.StandardError();
  EXPECT_TRUE(host.WaitForOutput("Varn Application Server: Serving 2 packages with 2 server classes"))
      << host.StandardOutput();
  EXPECT_FALSE(ServiceInstalled("AppServerService")) << "no service manager involved";
}

TEST(HostServiceTest, ConsoleServesOnThePortOfTheSwitchAndRefusesAnUnknownOne) {
  TChildProcess host(Host, {"/console", "/port", "8080", "/threads:2"});
  ASSERT_TRUE(WaitFor([] { return EchoAnswersAt(8080); }, std::chrono::seconds(20)))
      << host.StandardOutput() << host.StandardError();
  EXPECT_FALSE(PortAcceptsConnections(HttpPort));

  const TProgramRun bogus = RunProgram(Host, {"/console", "/bogus"});
  EXPECT_EQ(bogus.ExitCode, 2);
  EXPECT_TRUE(Contains(bogus.Errors, "unknown switch \"/bogus\"; \"appserver-host --help\" lists the switches"))
      << bogus.Errors;
}

// The service reads the file the installing command named, by its absolute
// path: quoted in the binary path, since it holds a space.
TEST(HostServiceTest, InstallCarriesTheConfigurationFileIntoTheBinaryPath) {
  TScratchDirectory directory;
  const std::filesystem::path file = directory.Path() / "my settings.json";
  std::ofstream(file) << R"({"port":8080})";
  EXPECT_TRUE(Contains(HostSays({"/install", "/config", file.string()}), "Installed service"));
  {
    const TServiceController service("AppServerService");
    const std::string configuration = service.Configuration();
    EXPECT_TRUE(Contains(configuration, "appserver-host.exe\" /config \"" + file.string() + "\"")) << configuration;
    service.Start();
    ASSERT_TRUE(service.WaitForState(SERVICE_RUNNING)) << ServiceStateName(service.Query().dwCurrentState);
    EXPECT_TRUE(WaitFor([] { return EchoAnswersAt(8080); })) << "the service serves on the file's port";
    service.Control(SERVICE_CONTROL_STOP);
    ASSERT_TRUE(service.WaitForState(SERVICE_STOPPED));
  }
  HostSays({"/uninstall"});
}

}  // namespace
