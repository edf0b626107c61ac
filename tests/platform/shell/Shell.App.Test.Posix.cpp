// The Linux side of the install tests: any user but root runs the
// executable through pkexec.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/framework/Temporary.Directory.h"
#include "tests/platform/shell/Shell.App.Test.Fixture.h"

namespace {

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
  const TTemporaryDirectory scratch;
  const std::string argumentsFile = (scratch.Path() / "arguments").string();
  SetVariable(ArgumentsFileVariable, argumentsFile);
  const auto readableByAll = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                             std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                             std::filesystem::perms::others_exec;
  std::filesystem::permissions(scratch.Path(), readableByAll);
  const auto pkexecLog = scratch.WriteFile("pkexec.log", "");
  scratch.WriteFile("arguments", "");
  std::filesystem::permissions(pkexecLog, std::filesystem::perms::all);
  std::filesystem::permissions(argumentsFile, std::filesystem::perms::all);
  const auto pkexec = scratch.WriteFile("bin/pkexec",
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
  EXPECT_EQ(ReadRecordedArguments(argumentsFile),
            (std::vector<std::string>{recorder, "/install", "/name", "Blue"}));

  const std::string dismissed = RunAsNobody([&] {
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("PKEXEC_STAND_IN_DISMISS", "1", 1);
    TShellApp::UninstallService(0, recorder, "");
  });
  EXPECT_NE(dismissed.find("Uninstalling the service was cancelled"), std::string::npos) << dismissed;
  EXPECT_NE(dismissed.find("dismissed"), std::string::npos) << dismissed;

  // Without pkexec the message says what to install, and the command that does without it.
  const std::string missing = RunAsNobody([&] {
    ::setenv("PATH", (scratch.Path() / "no-such-directory").c_str(), 1);
    TShellApp::InstallService(0, recorder, "");
  });
  EXPECT_NE(missing.find("cannot run \"pkexec\""), std::string::npos) << missing;
  EXPECT_NE(missing.find("sudo apt-get install pkexec"), std::string::npos) << missing;
  EXPECT_NE(missing.find("\"sudo " + recorder + " /install\""), std::string::npos) << missing;
}

}  // namespace
