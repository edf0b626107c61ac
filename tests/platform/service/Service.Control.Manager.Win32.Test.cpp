// Installing, uninstalling and querying services through the real service
// control manager (Wine's in this build).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "contracts/Service.Contract.h"
#include "framework/Errors.h"
#include "platform/service/Service.Control.Manager.Win32.h"
#include "tests/platform/service/support/Service.Controller.Win32.h"

namespace {

const std::filesystem::path& Executable = TestServiceExecutable;

// Hands back the message of an EAppServerError so that a test can search it. Any other exception
// type passes through and fails the test, and the fixed text for a quiet return matches none of
// the expected parts.
std::string RaisedBy(const std::function<void()>& aAction) {
  try {
    aAction();
  } catch (const EAppServerError& error) {
    return error.what();
  }
  return "nothing raised";
}

bool Contains(const std::string& aText, const std::string& aPart) { return aText.find(aPart) != std::string::npos; }

// The steps share one real service and build on each other: the second install needs the first
// one's entry, and the uninstall must remove it again. The EXPECT checks go on after a failure, so
// a wrong message does not keep the uninstall from running.
TEST(ServiceControlManagerTest, InstallsTheInstanceSwitchAndUninstallsWithoutTrace) {
  const TServiceRegistration blue{
      "VarnAppServer_Blue", "Varn Application Server (Blue)", Executable, {"/name", "Blue"}};
  const std::string installed = InstallService(blue);
  EXPECT_TRUE(Contains(installed, "Installed service \"VarnAppServer_Blue\" (Varn Application Server (Blue))"))
      << installed;
  const std::string configuration = TServiceController("VarnAppServer_Blue").Configuration();
  // The executable stands in quotes although this test does not depend on a space in it, while
  // /name and Blue stay bare. 3 is SERVICE_DEMAND_START and 16 is SERVICE_WIN32_OWN_PROCESS.
  EXPECT_EQ(configuration, std::string(1, '"').append(Executable.string()).append(
                               "\" /name Blue | start 3 | type 16 | NT AUTHORITY\\LocalService"))
      << "demand start, a process of its own, the local service account";
  EXPECT_FALSE(IsServiceRunning("VarnAppServer_Blue")) << "installed, not started";
  EXPECT_EQ(ServiceState("VarnAppServer_Blue"), SERVICE_STOPPED);

  const std::string again = RaisedBy([&] { InstallService(blue); });
  EXPECT_TRUE(Contains(again, "Service \"VarnAppServer_Blue\" is already installed: ")) << again;
  EXPECT_TRUE(Contains(again, "(error 1073)")) << again;

  EXPECT_EQ(UninstallService("VarnAppServer_Blue"), "Removed service \"VarnAppServer_Blue\"");
  EXPECT_FALSE(ServiceInstalled("VarnAppServer_Blue"));
  // An absent service has no state at all, which is a different answer from the SERVICE_STOPPED of
  // an installed one.
  EXPECT_EQ(ServiceState("VarnAppServer_Blue"), std::nullopt);
  const std::string missing = RaisedBy([] { UninstallService("VarnAppServer_Blue"); });
  EXPECT_TRUE(Contains(missing, "Service \"VarnAppServer_Blue\" is not installed: ")) << missing;
  EXPECT_TRUE(Contains(missing, "(error 1060)")) << missing;
}

TEST(ServiceControlManagerTest, RefusesWhatCannotBeInstalledAsItIs) {
  // The 257-character name is one more than the 256 that Windows allows for a service name.
  struct TCase {
    const char* Name;
    TServiceRegistration Registration;
    const char* Refusal;
  } cases[] = {
      {"space in the name", {"App Server", "x", Executable, {}}, "Refusing service name \"App Server\""},
      {"slash in the name", {"a/b", "x", Executable, {}}, "Refusing service name \"a/b\""},
      {"empty name", {"", "x", Executable, {}}, "Refusing service name \"\""},
      {"257 characters", {std::string(257, 'n'), "x", Executable, {}}, "Refusing service name"},
      {"relative executable", {"AppServerService", "x", "appserver-host.exe", {}}, "is not absolute"},
      {"parameter with a quote", {"AppServerService", "x", Executable, {"a\"b"}}, "parameter \"a\"b\""},
      {"parameter with a line break", {"AppServerService", "x", Executable, {"a\nb"}}, "parameter \"a\nb\""},
      {"empty parameter", {"AppServerService", "x", Executable, {"/config", ""}}, "parameter \"\""},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    const std::string refusal = RaisedBy([&] { InstallService(testCase.Registration); });
    EXPECT_TRUE(Contains(refusal, testCase.Refusal)) << refusal;
  }
  // The last four cases carry this valid name and fail on the path or a parameter, so a refusal
  // must leave nothing registered under it.
  EXPECT_FALSE(ServiceInstalled("AppServerService"));
}

// A path with a space, as under C:\Program Files, is one quoted parameter;
// backslashes before the closing quote are doubled, so the quote still closes.
TEST(ServiceControlManagerTest, ParametersWithASpaceAreQuoted) {
  const TServiceRegistration registration{
      "AppServerService", "x", "C:\\Program Files\\host.exe", {"/config", "C:\\My Settings\\a.json", "C:\\a b\\"}};
  EXPECT_EQ(ServiceBinaryPath(registration),
            L"\"C:\\Program Files\\host.exe\" /config \"C:\\My Settings\\a.json\" \"C:\\a b\\\\\"");
}

TEST(ServiceControlManagerTest, EveryFailedQueryCountsAsNotRunning) {
  // An absent service, an empty name, a malformed name and a mere beginning of another test's name
  // must each give false; an exception would fail the test.
  for (const char* name : {"AppServerService", "", "no/such service", "VarnAppServer_"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(IsServiceRunning(name));
  }
}

}  // namespace
