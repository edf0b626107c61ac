// Starting the window program where no window can be opened must end in an
// error that says so, not in an abort inside the toolkit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "contracts/Desktop.Contract.h"
#include "framework/Errors.h"

namespace {

TEST(DesktopNoDisplayTest, InitializeRaisesAClearErrorWhenNoDisplayCanBeOpened) {
  struct TCase {
    const char* Name;
    const char* Display;  // nullptr: unset
    const char* Expected;
  };
  // No X server listens on display 97 in the test environment.
  const TCase cases[] = {
      {"no display at all", nullptr, "no display is available"},
      {"a display nobody serves", ":97", "the X display \":97\" cannot be opened"},
  };
  ::unsetenv("QT_QPA_PLATFORM");
  ::unsetenv("WAYLAND_DISPLAY");
  for (const TCase& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    if (testCase.Display) ::setenv("DISPLAY", testCase.Display, 1);
    else ::unsetenv("DISPLAY");
    try {
      DesktopApplication().Initialize();
      FAIL() << "the toolkit started without a display";
    } catch (const EAppServerError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find("Cannot open the service manager window"), std::string::npos) << message;
      EXPECT_NE(message.find(testCase.Expected), std::string::npos) << message;
      EXPECT_NE(message.find("/console"), std::string::npos) << message;
    }
  }
}

}  // namespace
