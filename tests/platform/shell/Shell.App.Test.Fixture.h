// The install tests' fixture: TShellApp runs a real executable, the
// argument recorder (tests/support), which writes down how it was run. Each
// platform's file says what the tests need to know of it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "framework/Package.Discovery.h"
#include "platform/shell/Shell.App.h"
#include "tests/support/Argument.Recorder.h"

// Whether this process runs a program with administrator rights without a
// prompt, which the tests need: as root on Linux (other users meet pkexec's
// password prompt), with an elevated token on Windows (Wine's always is).
bool ElevatesWithoutAPrompt();

// Sets or removes a variable of this process's environment, which the
// programs it runs inherit.
void SetVariable(const char* aName, const std::string& aValue);
void RemoveVariable(const char* aName);

// How the system says that a program does not exist.
extern const char* const MissingFileReason;
// Whether a failed run's error carries what the run wrote: Windows runs the
// elevated program with a console of its own, out of reach.
extern const bool FailureReportsOutput;

using TShellOperation = void (*)(TShellApp::TWindowHandle, const std::string&, const std::string&);

class ShellAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ElevatesWithoutAPrompt()) GTEST_SKIP() << "runs the executable without a prompt only with administrator rights";
    std::filesystem::remove(FArgumentsFile);
    SetVariable(ArgumentsFileVariable, FArgumentsFile.string());
    RemoveVariable(FailureVariable);
  }
  void TearDown() override {
    RemoveVariable(ArgumentsFileVariable);
    RemoveVariable(FailureVariable);
  }

  // In the test's working directory, its own in the build tree.
  const std::filesystem::path FArgumentsFile = std::filesystem::current_path() / "recorded-arguments";
  const std::string FRecorder = (ExecutableDirectory() / ARGUMENT_RECORDER_NAME).string();
};
