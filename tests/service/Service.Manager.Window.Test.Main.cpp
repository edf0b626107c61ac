// The window tests' entry point. The window installs the service by running
// its own executable with "/install" or "/uninstall"; run that way, this one
// records its arguments instead of running the tests.
#include <gtest/gtest.h>

#include <string_view>

#include "tests/support/Argument.Recorder.h"

int main(int aArgc, char** aArgv) {
  if (aArgc > 1 && (std::string_view(aArgv[1]) == "/install" || std::string_view(aArgv[1]) == "/uninstall"))
    return RecordArguments(aArgc, aArgv);
  ::testing::InitGoogleTest(&aArgc, aArgv);
  return RUN_ALL_TESTS();
}
