// Installing and uninstalling through TShellApp against a real executable
// that records how it was run.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "framework/Errors.h"
#include "platform/shell/Shell.App.h"
#include "tests/support/Argument.Recorder.h"
#include "tests/framework/Temporary.Directory.h"

namespace {

using TShellOperation = void (*)(TShellApp::TWindowHandle, const std::string&, const std::string&);

class ShellAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Another user's run goes through the real pkexec, which asks for a password.
    if (::geteuid() != 0) GTEST_SKIP() << "runs the executable directly only as root";
    FArgumentsFile = (FDirectory.Path() / "arguments").string();
    ::setenv(ArgumentsFileVariable, FArgumentsFile.c_str(), 1);
    ::unsetenv(FailureVariable);
  }
  void TearDown() override {
    ::unsetenv(ArgumentsFileVariable);
    ::unsetenv(FailureVariable);
  }

  TTemporaryDirectory FDirectory;
  std::string FArgumentsFile;
  const std::string FRecorder = ARGUMENT_RECORDER_PATH;
};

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
  };
  for (const TCase& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    std::filesystem::remove(FArgumentsFile);
    testCase.Operation(0, FRecorder, testCase.Parameters);
    std::vector<std::string> expected{FRecorder};
    expected.insert(expected.end(), testCase.Expected.begin(), testCase.Expected.end());
    EXPECT_EQ(ReadRecordedArguments(FArgumentsFile), expected);
  }
}

TEST_F(ShellAppTest, AFailedRunRaisesItsExitCodeAndOutput) {
  ::setenv(FailureVariable, "cannot write /etc/systemd/system/AppServerService.service: read-only file system", 1);
  try {
    TShellApp::InstallService(0, FRecorder, "");
    FAIL() << "no error was raised";
  } catch (const EAppServerError& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find("Installing the service failed"), std::string::npos) << message;
    EXPECT_NE(message.find(FRecorder + " /install"), std::string::npos) << message;
    EXPECT_NE(message.find("exited with code " + std::to_string(RecorderFailureExitCode)), std::string::npos)
        << message;
    EXPECT_NE(message.find("registering the unit..."), std::string::npos) << "stdout is lost: " << message;
    EXPECT_NE(message.find("read-only file system"), std::string::npos) << "stderr is lost: " << message;
  }
}

TEST_F(ShellAppTest, AMissingExecutableRaisesThePathAndTheReason) {
  const std::string missing = (FDirectory.Path() / "no-such-host").string();
  try {
    TShellApp::UninstallService(0, missing, "");
    FAIL() << "no error was raised";
  } catch (const EAppServerError& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find("Uninstalling the service failed"), std::string::npos) << message;
    EXPECT_NE(message.find(missing), std::string::npos) << message;
    EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
  }
}

// Runs aBody in a child process whose user is nobody and returns the
// message of the error it raised, or "" when it raised none.
std::string RunAsNobody(const std::function<void()>& aBody) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeEnds[0]);
    std::string message;
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      message = "cannot become nobody";
    } else {
      try {
        aBody();
      } catch (const std::exception& error) {
        message = error.what();
      }
    }
    if (::write(pipeEnds[1], message.data(), message.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(pipeEnds[1]);
  std::string message;
  char buffer[1024];
  for (ssize_t count; (count = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
    message.append(buffer, static_cast<std::size_t>(count));
  ::close(pipeEnds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return message;
}

TEST_F(ShellAppTest, WithoutRootRightsTheRunGoesThroughPkexec) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // nobody runs the recorder and a stand-in for pkexec, found in PATH, from
  // this test's directory: the build tree may lie where other users cannot
  // enter. The stand-in notes how it was called, then either runs the program
  // or answers as pkexec does for a dismissed prompt.
  const auto readableByAll = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                             std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                             std::filesystem::perms::others_exec;
  std::filesystem::permissions(FDirectory.Path(), readableByAll);
  const auto pkexecLog = FDirectory.WriteFile("pkexec.log", "");
  FDirectory.WriteFile("arguments", "");
  std::filesystem::permissions(pkexecLog, std::filesystem::perms::all);
  std::filesystem::permissions(FArgumentsFile, std::filesystem::perms::all);
  const auto pkexec = FDirectory.WriteFile("bin/pkexec",
                                           "#!/bin/sh\n"
                                           "echo \"$*\" > \"" + pkexecLog.string() + "\"\n"
                                           "[ -n \"$PKEXEC_STAND_IN_DISMISS\" ] && exit 126\n"
                                           "exec \"$@\"\n");
  const auto recorderCopy = pkexec.parent_path() / "appserver-host";
  std::filesystem::copy_file(FRecorder, recorderCopy);
  for (const auto& entry : {pkexec.parent_path(), pkexec, recorderCopy}) std::filesystem::permissions(entry, readableByAll);
  const std::string path = pkexec.parent_path().string() + ":/usr/bin:/bin";
  const std::string recorder = recorderCopy.string();
  const std::string unreachable = RunAsNobody([&] {
    if (::access(recorder.c_str(), X_OK) != 0) throw std::runtime_error(recorder + ": " + std::strerror(errno));
  });
  if (!unreachable.empty()) {
    GTEST_SKIP() << "the user nobody cannot run programs in the temporary directory (" << unreachable
                 << "); set TMPDIR to a directory that every user may enter";
  }

  const std::string approved = RunAsNobody([&] {
    ::setenv("PATH", path.c_str(), 1);
    TShellApp::InstallService(0, recorder, "/name Blue");
  });
  EXPECT_EQ(approved, "");
  EXPECT_EQ(ReadRecordedArguments(pkexecLog.string()),
            (std::vector<std::string>{recorder + " /install /name Blue"}));
  EXPECT_EQ(ReadRecordedArguments(FArgumentsFile),
            (std::vector<std::string>{recorder, "/install", "/name", "Blue"}));

  const std::string dismissed = RunAsNobody([&] {
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("PKEXEC_STAND_IN_DISMISS", "1", 1);
    TShellApp::UninstallService(0, recorder, "");
  });
  EXPECT_NE(dismissed.find("Uninstalling the service was cancelled"), std::string::npos) << dismissed;
  EXPECT_NE(dismissed.find("dismissed"), std::string::npos) << dismissed;
}

}  // namespace
