// Installing and uninstalling through TShellApp against a real executable
// that records how it was run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "framework/Errors.h"
#include "tests/platform/shell/Shell.App.Test.Fixture.h"
#include "tests/support/Expect.Raises.h"

namespace {

// Each case runs the recorder for real and compares the arguments it received, so splitting and
// quoting are checked as the program sees them.
TEST_F(ShellAppTest, RunsTheExecutableWithItsSwitchAndTheParametersSplitOnWhitespace) {
  struct TCase {
    const char* Name;
    TShellOperation Operation;
    std::string Parameters;
    std::vector<std::string> Expected;  // after the executable itself
  };
  const TCase cases[] = {
      {"install, no parameters", &TShellApp::InstallService, "", {"/install"}},
      {"uninstall, no parameters", &TShellApp::UninstallService, "", {"/uninstall"}},
      {"install with an instance", &TShellApp::InstallService, "  /name\tBlue  ", {"/install", "/name", "Blue"}},
      {"no shell sees the parameters", &TShellApp::UninstallService, "a;b $(touch x) 'c d'",
       {"/uninstall", "a;b", "$(touch", "x)", "'c", "d'"}},
      {"quotes and backslashes stay in their word", &TShellApp::InstallService, R"(say "hi" a\"b C:\dir\)",
       {"/install", "say", R"("hi")", R"(a\"b)", R"(C:\dir\)"}},
  };
  for (const TCase& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    // Without this, a run that never happened could pass on the previous case's record.
    std::filesystem::remove(FArgumentsFile);
    const std::string report = testCase.Operation(0, FRecorder, testCase.Parameters);
    // The leading space leaves the word before it open, so the same check serves installing and
    // uninstalling.
    EXPECT_NE(report.find(" the service succeeded"), std::string::npos) << report;
    if (FailureReportsOutput) {
      EXPECT_NE(report.find(RecorderSuccessOutput), std::string::npos) << report;
    }
    std::vector<std::string> recorded = ReadRecordedArguments(FArgumentsFile.string());
    // Must stop the test here, since front() needs an element.
    ASSERT_FALSE(recorded.empty()) << "the executable did not run";
    // The system may spell the program's own path its way.
    EXPECT_TRUE(std::filesystem::equivalent(recorded.front(), FRecorder)) << recorded.front();
    // The program's path was compared by file identity above; what remains must match exactly.
    recorded.erase(recorded.begin());
    EXPECT_EQ(recorded, testCase.Expected);
  }
}

// The variable makes the recorder fail with this text; the fixture's TearDown removes it again, so
// later tests are unaffected.
TEST_F(ShellAppTest, AFailedRunRaisesItsExitCodeAndOutput) {
  SetVariable(FailureVariable, "cannot write /etc/systemd/system/AppServerService.service: read-only file system");
  const std::string message = ExpectRaises<EAppServerError>(
      [&] { TShellApp::InstallService(0, FRecorder, ""); },
      {"Installing the service failed", FRecorder + " /install",
       "exited with code " + std::to_string(RecorderFailureExitCode)});
  // The exit code is expected on every platform, the program's output only where it can be
  // captured. One text is looked for from each stream, so losing either shows.
  if (FailureReportsOutput) {
    EXPECT_NE(message.find("registering the unit..."), std::string::npos) << "stdout is lost: " << message;
    EXPECT_NE(message.find("read-only file system"), std::string::npos) << "stderr is lost: " << message;
  }
}

// The directory exists and only the file is missing, so the reason must be that of a missing file.
// No recorder runs here.
TEST_F(ShellAppTest, AMissingExecutableRaisesThePathAndTheReason) {
  const std::string missing = (FArgumentsFile.parent_path() / "no-such-host").string();
  ExpectRaises<EAppServerError>([&] { TShellApp::UninstallService(0, missing, ""); },
                                {"Uninstalling the service failed", missing, MissingFileReason});
}

}  // namespace
