// The desktop application object: creating the main window from a component
// class, the error report for failing handlers, and the end of the loop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include "framework/Errors.h"
#include "platform/desktop/Desktop.Application.Qt.h"
#include "platform/desktop/Form.h"
#include "tests/platform/desktop/Desktop.Probe.Form.h"
#include "tests/platform/desktop/Desktop.Test.Support.h"

namespace {

// Each test drives the one shared application instance through a full cycle: SetUp initialises it,
// the test creates a main window, and TearDown closes whatever window is left before finalising.
// The probe form's static flags outlive a test too, so they need the same care as the instance.
class DesktopApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override { Application().Initialize(); }
  void TearDown() override {
    // The flag is static: left set, it would make the window-created event fail in the next test.
    TProbeForm::FailOnCreate = false;
    // Tests that already ran the loop, or never got a window, have a null main form and skip this.
    if (Application().MainForm()) CloseMainFormAndRun();
    Application().Finalize();
  }
  static TDesktopApplication_Qt& Application() { return TDesktopApplication_Qt::Instance(); }
};

TEST_F(DesktopApplicationTest, CreatesTheMainWindowFromItsClassAndRunUntilItCloses) {
  Application().CreateForm(&ProbeFormClass);
  ASSERT_NE(Application().MainForm(), nullptr);
  EXPECT_TRUE(Application().MainWindow()->isVisible());
  // A second main window is refused while the first is open.
  EXPECT_THROW(Application().CreateForm(&ProbeFormClass), EAppServerError);
  CloseMainFormAndRun();
  EXPECT_EQ(Application().MainForm(), nullptr);
  EXPECT_FALSE(ProbeFormAlive) << "Run destroys the main window once it closed";
}

TEST_F(DesktopApplicationTest, ErrorsOfEventHandlersAreShownAndTheWindowStays) {
  Application().CreateForm(&ProbeFormClass);
  QWidget* form = Application().MainWindow();
  auto* button = form->findChild<QPushButton*>("FailButton");
  // The second click shows that the first error left both handler and window usable.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(CloseErrorDialogsDuring([button] { QTest::mouseClick(button, Qt::LeftButton); }),
              std::vector<std::string>{"the handler failed"});
    EXPECT_TRUE(form->isVisible());
  }
}

TEST_F(DesktopApplicationTest, AFailingWindowCreatedEventIsShownAndTheWindowStays) {
  // Must precede CreateForm, since FormCreate throws during that call.
  TProbeForm::FailOnCreate = true;
  EXPECT_EQ(CloseErrorDialogsDuring([] { Application().CreateForm(&ProbeFormClass); }),
            std::vector<std::string>{"the window-created event failed"});
  ASSERT_NE(Application().MainForm(), nullptr);
  EXPECT_TRUE(Application().MainWindow()->isVisible());
}

TEST_F(DesktopApplicationTest, RefusesWhatItCannotRun) { ExpectRefusesWhatItCannotRun(Application()); }

TEST_F(DesktopApplicationTest, NeedsInitializingAgainOnceRunHasEnded) {
  Application().CreateForm(&ProbeFormClass);
  CloseMainFormAndRun();
  // No main window is left here, so this refusal comes from the ended run, unlike that of a second
  // window.
  EXPECT_THROW(Application().CreateForm(&ProbeFormClass), EAppServerError);
  Application().Initialize();
  Application().CreateForm(&ProbeFormClass);
  EXPECT_TRUE(Application().MainWindow()->isVisible());
}

}  // namespace

