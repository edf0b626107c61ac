// The install tests' fixture: TShellApp runs a real executable, the
// argument recorder (tests/support), which writes down how it was run.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "framework/Package.Discovery.h"
#include "platform/shell/Shell.App.h"
#include "tests/support/Argument.Recorder.h"
#include "tests/support/Install.Test.Support.h"

using TShellOperation = std::string (*)(TShellApp::TWindowHandle, const std::string&, const std::string&);

class ShellAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ElevatesWithoutAPrompt())
      GTEST_SKIP() << "runs the executable without a prompt only with administrator rights";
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
