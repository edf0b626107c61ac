// Starting the window program where no window can be opened must end in an
// error that says so, not in an abort inside the toolkit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "contracts/Desktop.Contract.h"
#include "framework/Errors.h"
#include "platform/desktop/Display.Availability.h"
#include "tests/support/Expect.Raises.h"

extern char** environ;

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
    ExpectRaises<EAppServerError>([] { DesktopApplication().Initialize(); },
                                  {"Cannot open the service manager window", testCase.Expected, "/console"});
  }
}

TEST(DesktopNoDisplayTest, APlatformThatCannotStartEndsTheProgramWithItsReason) {
  ::setenv("QT_QPA_PLATFORM", "no-such-platform", 1);
  EXPECT_EXIT(DesktopApplication().Initialize(), ::testing::ExitedWithCode(EXIT_FAILURE),
              "Cannot open the service manager window: the window system could not be started\\. "
              "Run \"appserver-host /console\" to serve without a window\\.\n.*platform plugin");
  ::unsetenv("QT_QPA_PLATFORM");
}

// A private X server, ended with the test. It writes its display number to
// the descriptor given with -displayfd once it accepts clients.
class TXvfb {
 public:
  TXvfb() {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return;
    ::fcntl(pipeEnds[0], F_SETFD, FD_CLOEXEC);  // only the writing end is the server's
    const std::string descriptor = std::to_string(pipeEnds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", descriptor.c_str(), "-nolisten", "tcp", nullptr};
    if (::posix_spawnp(&FPid, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) FPid = 0;
    ::close(pipeEnds[1]);
    // The number comes as a line, not necessarily in one piece.
    std::string number;
    char character = 0;
    while (FPid && ::read(pipeEnds[0], &character, 1) == 1 && character != '\n') number += character;
    ::close(pipeEnds[0]);
    if (!number.empty()) FDisplay = ":" + number;
  }
  ~TXvfb() {
    if (FPid == 0) return;
    ::kill(FPid, SIGTERM);
    ::waitpid(FPid, nullptr, 0);
  }
  TXvfb(const TXvfb&) = delete;
  TXvfb& operator=(const TXvfb&) = delete;
  const std::string& Display() const { return FDisplay; }

 private:
  pid_t FPid = 0;
  std::string FDisplay;  // empty when the server did not start
};

TEST(DesktopNoDisplayTest, AReachableXDisplayIsNotRefused) {
  TXvfb server;
  if (server.Display().empty()) GTEST_SKIP() << "Xvfb is not available";
  ::unsetenv("QT_QPA_PLATFORM");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("DISPLAY", server.Display().c_str(), 1);
  EXPECT_EQ(DisplayUnavailableReason(), "");
}

}  // namespace
