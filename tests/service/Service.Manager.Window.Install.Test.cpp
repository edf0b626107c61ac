// The window's install buttons run its own executable, elevated, with their
// switch and nothing else: this test program, which then records how it was
// run (Service.Manager.Window.Test.Main.cpp). A success is told, a failure
// is reported and the window stays, and the status line is read again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "framework/Platform.h"
#include "tests/service/Service.Manager.Window.Fixture.h"
#include "tests/support/Argument.Recorder.h"
#include "tests/support/Install.Test.Support.h"

namespace {

class ServiceManagerWindowInstallTest : public ServiceManagerWindowTest {
 protected:
  void SetUp() override {
    if (!ElevatesWithoutAPrompt())
      GTEST_SKIP() << "the window installs without a prompt only with administrator rights";
    std::filesystem::remove(FArgumentsFile);
    SetVariable(ArgumentsFileVariable, FArgumentsFile.string());
    RemoveVariable(FailureVariable);
    UnmarkServiceInstalled("AppServerService");
    ServiceManagerWindowTest::SetUp();
  }
  void TearDown() override {
    ServiceManagerWindowTest::TearDown();
    UnmarkServiceInstalled("AppServerService");
    RemoveVariable(ArgumentsFileVariable);
    RemoveVariable(FailureVariable);
  }

  // In the test's working directory, its own in the build tree.
  const std::filesystem::path FArgumentsFile = std::filesystem::current_path() / "recorded-arguments";
};

TEST_F(ServiceManagerWindowInstallTest, TheInstallButtonsRunTheOwnExecutableWithTheirSwitchOnly) {
  struct TCase {
    const char* Button;
    const char* Switch;
  };
  for (const TCase testCase : {TCase{"Button3", "/install"}, TCase{"Button4", "/uninstall"}}) {
    SCOPED_TRACE(testCase.Button);
    std::filesystem::remove(FArgumentsFile);
    const auto reports = Click(testCase.Button);
    ASSERT_EQ(reports.size(), 1u) << "a success is told";
    EXPECT_EQ(reports[0].rfind("[not an error dialog] ", 0), 0u) << reports[0];
    EXPECT_NE(reports[0].find(" the service succeeded"), std::string::npos) << reports[0];
    if (FailureReportsOutput) {
      EXPECT_NE(reports[0].find(RecorderSuccessOutput), std::string::npos) << reports[0];
    }
    const std::vector<std::string> recorded = ReadRecordedArguments(FArgumentsFile.string());
    ASSERT_EQ(recorded.size(), 2u);
    // The system may spell the program's own path its way.
    EXPECT_TRUE(std::filesystem::equivalent(recorded[0], ExecutablePath())) << recorded[0];
    EXPECT_EQ(recorded[1], testCase.Switch);
  }
}

TEST_F(ServiceManagerWindowInstallTest, AFailedInstallShowsWhyAndTheWindowStays) {
  SetVariable(FailureVariable, "the service registration is read-only");
  const auto errors = Click("Button3");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Installing the service failed"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("exited with code " + std::to_string(RecorderFailureExitCode)), std::string::npos)
      << errors[0];
  if (FailureReportsOutput) {
    EXPECT_NE(errors[0].find("the service registration is read-only"), std::string::npos) << errors[0];
  }
  // What became of the service, in the status line's words.
  EXPECT_NE(errors[0].find("\nThe service \"AppServerService\" is not installed."), std::string::npos) << errors[0];
  EXPECT_EQ(LabelText("Label1"), "Stopped. The service \"AppServerService\" is not installed.");
  EXPECT_TRUE(WindowIsVisible());
  RemoveVariable(FailureVariable);
  const auto reports = Click("Button4");
  ASSERT_EQ(reports.size(), 1u) << "the window still works after the error";
  EXPECT_NE(reports[0].find("Uninstalling the service succeeded"), std::string::npos) << reports[0];
}

// The status line is read again once a run ends: the service was installed
// meanwhile, as another user could have done.
TEST_F(ServiceManagerWindowInstallTest, TheStatusLineIsShownAgainAfterAnInstallOrUninstall) {
  const std::string notInstalled = "Stopped. The service \"AppServerService\" is not installed.";
  EXPECT_EQ(LabelText("Label1"), notInstalled);
  MarkServiceInstalled("AppServerService");
  const auto reports = Click("Button3");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("\nThe service \"AppServerService\" is installed, not running."), std::string::npos)
      << reports[0];
  EXPECT_EQ(LabelText("Label1"), "Stopped. The service \"AppServerService\" is installed, not running.");
  UnmarkServiceInstalled("AppServerService");
  SetVariable(FailureVariable, "the service registration is read-only");
  EXPECT_EQ(Click("Button4").size(), 1u);
  EXPECT_EQ(LabelText("Label1"), notInstalled) << "also after a failed run";
}

}  // namespace
