// The desktop application object on Win32: the main window made from a
// component class and run on a thread of its own, the error report for
// failing handlers (captured, and the real modal box), and the end of the
// loop when the window closes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/Errors.h"
#include "platform/desktop/Desktop.Application.Win32.h"
#include "tests/platform/desktop/Desktop.Probe.Form.h"
#include "tests/platform/desktop/Desktop.Test.Support.Win32.h"
#include "tests/support/Http.Test.Client.h"

namespace {

class DesktopApplicationTest : public ::testing::Test {
 protected:
  void TearDown() override { TProbeForm::FailOnCreate = false; }
  static TDesktopApplication_Win32& Application() { return TDesktopApplication_Win32::Instance(); }
};

TEST_F(DesktopApplicationTest, CreatesTheMainWindowFromItsClassAndRunsUntilItCloses) {
  TWindowThread program(&ProbeFormClass);
  EXPECT_TRUE(IsWindowVisible(program.Window()));
  EXPECT_TRUE(ProbeFormAlive);
  program.Close();
  EXPECT_EQ(Application().MainForm(), nullptr);
  EXPECT_FALSE(ProbeFormAlive) << "Run destroys the main window once it closed";
  EXPECT_THROW(Application().CreateForm(&ProbeFormClass), EAppServerError) << "Run ended the application";
}

TEST_F(DesktopApplicationTest, ErrorsOfEventHandlersAreReportedAndTheWindowStays) {
  TWindowThread program(&ProbeFormClass);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(program.Click("FailButton"), std::vector<std::string>{"the handler failed"});
    EXPECT_TRUE(IsWindowVisible(program.Window()));
  }
}

TEST_F(DesktopApplicationTest, AFailingWindowCreatedEventIsReportedAndTheWindowStays) {
  TProbeForm::FailOnCreate = true;
  TWindowThread program(&ProbeFormClass);
  EXPECT_EQ(program.TakeReports(), std::vector<std::string>{"the window-created event failed"});
  EXPECT_TRUE(IsWindowVisible(program.Window()));
}

TEST_F(DesktopApplicationTest, TheDefaultReportIsAModalErrorBoxOverTheWindow) {
  TWindowThread program(&ProbeFormClass, TWindowThread::TErrorReports::Shown);
  // Posted: the click's handler does not return while the box is open.
  PostMessageW(program.Control("FailButton"), BM_CLICK, 0, 0);
  HWND box = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (box = FindMessageBox(program.ThreadId())) != nullptr; }));
  EXPECT_EQ(MessageBoxText(box), "the handler failed");
  EXPECT_EQ(GetWindow(box, GW_OWNER), program.Window());
  EXPECT_FALSE(IsWindowEnabled(program.Window())) << "the box is modal";
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  EXPECT_TRUE(WaitFor([&] { return IsWindowEnabled(program.Window()) && !FindMessageBox(program.ThreadId()); }));
  EXPECT_TRUE(IsWindowVisible(program.Window())) << "the window stays open";
  EXPECT_TRUE(program.IsRunning());
}

TEST_F(DesktopApplicationTest, RefusesWhatItCannotRun) {
  EXPECT_THROW(Application().CreateForm(&ProbeFormClass), EAppServerError) << "not initialised";
  Application().Initialize();
  ExpectRefusesWhatItCannotRun(Application());
  Application().Finalize();
}

}  // namespace
