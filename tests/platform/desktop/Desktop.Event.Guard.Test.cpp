// The last line of defence: an error escaping a toolkit event override, past
// every RunEventHandler, still reaches the error dialog, and the program goes
// on. Unwinding through the toolkit skips its clean-ups (it is built without
// them), so it leaks a little of its state: this test runs without leak
// detection, and handlers belong behind RunEventHandler.
#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>

#include <stdexcept>

#include "platform/desktop/Desktop.Application.Qt.h"
#include "tests/platform/desktop/Desktop.Test.Support.h"

namespace {

class TFailingKeyWidget final : public QWidget {
 protected:
  void keyPressEvent(QKeyEvent*) override { throw std::runtime_error("a key event failed"); }
};

TEST(DesktopEventGuardTest, AnErrorEscapingAnEventOverrideIsShownAndTheWindowStays) {
  auto& application = TDesktopApplication_Qt::Instance();
  application.Initialize();
  {
    TFailingKeyWidget window;
    window.show();
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt);
      EXPECT_EQ(CloseErrorDialogsDuring([&window] { QTest::keyClick(&window, Qt::Key_A); }),
                std::vector<std::string>{"a key event failed"});
      EXPECT_TRUE(window.isVisible());
    }
  }
  application.Finalize();
}

}  // namespace
