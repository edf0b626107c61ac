// The last line of defence: an error escaping an event override that was
// not attached through RunEventHandler still reaches the error dialog, and
// the program goes on. Unwinding through the toolkit skips its clean-ups
// (it is built without them), so it leaks a little of its state: this test
// runs without leak detection, and handlers belong behind RunEventHandler.
#include <gtest/gtest.h>

#include <QTest>

#include <stdexcept>

#include "platform/desktop/Desktop.Application.Qt.h"
#include "platform/desktop/Form.Qt.h"
#include "tests/desktop/Desktop.Test.Support.h"

namespace {

class TFailingKeyForm final : public TForm {
 protected:
  void keyPressEvent(QKeyEvent*) override { throw std::runtime_error("a key event failed"); }
};

constexpr TComponentClass FailingKeyFormClass = ComponentClassOf<TFailingKeyForm>("TFailingKeyForm");

TEST(DesktopEventGuardTest, AnErrorEscapingAnEventOverrideIsShownAndTheWindowStays) {
  auto& application = TDesktopApplication_Qt::Instance();
  application.Initialize();
  application.CreateForm(&FailingKeyFormClass);
  TForm* form = application.MainForm();
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(CloseErrorDialogsDuring([form] { QTest::keyClick(form, Qt::Key_A); }),
              std::vector<std::string>{"a key event failed"});
    EXPECT_TRUE(form->isVisible());
  }
  CloseMainFormAndRun();
}

}  // namespace
