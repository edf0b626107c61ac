// The service manager window on Qt: its layout and list, against the values
// the window is designed with rather than against its own table.
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <string>
#include <vector>

#include "framework/Catalog.h"
#include "platform/desktop/Desktop.Application.Qt.h"
#include "service/AppServer.Service.Manager.fm.h"
#include "tests/service/Service.Manager.Window.Fixture.Qt.h"

namespace {

TEST_F(ServiceManagerWindowTest, HasTheCaptionClientAreaAndActionsOfItsLayout) {
  EXPECT_EQ(FForm->windowTitle(), "AppServer Service Manager");
  EXPECT_EQ(FForm->size(), QSize(415, 333));
  // The main form has to be the manager's own class, not merely some form with the right caption
  // and size.
  EXPECT_NE(dynamic_cast<TfmAppServerServiceManager*>(TDesktopApplication_Qt::Instance().MainForm()), nullptr);
  auto* actionList = Find<QActionGroup>("ActionList1");
  // Find reports a missing object but still returns null, so the assertion stops the test before
  // the pointer is used.
  ASSERT_NE(actionList, nullptr);
  std::vector<std::pair<QString, QString>> actions;
  for (QAction* action : actionList->actions()) actions.emplace_back(action->objectName(), action->text());
  // Compares names and captions as one ordered list, so a missing, additional or reordered action
  // fails too.
  EXPECT_EQ(actions, (std::vector<std::pair<QString, QString>>{{"actInstallService", "Install Service"},
                                                               {"actUninstallService", "Uninstall Service"}}));
}

TEST_F(ServiceManagerWindowTest, EveryControlHasTheGeometryCaptionIconAndFontOfItsLayout) {
  struct TCase {
    const char* Name;
    QRect Geometry;
    QString Caption;
    bool Shield;
  };
  // Geometry is x, y, width and height within the window. The list ends at 8 + 399 = 407 and 120 +
  // 205 = 325, which leaves a margin of 8 on the right and at the bottom of the 415 by 333 client
  // area.
  const TCase cases[] = {
      {"Button3", {8, 8, 129, 25}, "Install Service", true},
      {"Button4", {143, 8, 161, 25}, "Uninstall Service", true},
      {"Button1", {8, 89, 75, 25}, "Start", false},
      {"Button2", {89, 89, 75, 25}, "Stop", false},
      {"ListBox1", {8, 120, 399, 205}, "", false},
  };
  for (const TCase& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    QWidget* control = Find(testCase.Name);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->geometry(), testCase.Geometry);
    EXPECT_TRUE(control->isVisible());
    // font() holds what the layout asked for, while QFontInfo below tells what the system really
    // uses. Only the requested family has to be Tahoma, but the size has to be 13 in both.
    EXPECT_EQ(control->font().families().value(0), "Tahoma");
    EXPECT_EQ(control->font().pixelSize(), 13);
    // Where Tahoma is missing, a real sans serif stands in at the same size.
    EXPECT_FALSE(QFontInfo(control->font()).family().isEmpty());
    EXPECT_EQ(QFontInfo(control->font()).pixelSize(), 13);
    if (auto* button = qobject_cast<QPushButton*>(control)) {
      EXPECT_EQ(button->text(), testCase.Caption);
      // Works both ways: a button without its shield fails, and so does a plain button that has an
      // icon.
      EXPECT_EQ(!button->icon().pixmap(16, 16).isNull(), testCase.Shield);
    } else {
      EXPECT_NE(qobject_cast<QListWidget*>(control), nullptr);
      // Sorting would replace the catalog order, in which the server classes have to be listed.
      EXPECT_FALSE(qobject_cast<QListWidget*>(control)->isSortingEnabled());
    }
  }
}

// An addition to the five controls: the status line between the two rows
// of buttons, in the window's font, which takes no focus.
TEST_F(ServiceManagerWindowTest, TheStatusLineLiesBetweenTheRowsOfButtonsAndSaysWhatGoesOn) {
  auto* label = Find<QLabel>("Label1");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->geometry(), QRect(8, 45, 399, 36));
  // QRect::bottom() is top + height - 1, so Button3 ends at 32 and the label, which starts at 45,
  // ends at 80, above Button1 at 89.
  EXPECT_GE(label->geometry().top(), Find("Button3")->geometry().bottom());
  EXPECT_LT(label->geometry().bottom(), Find("Button1")->geometry().top());
  EXPECT_TRUE(label->isVisible());
  EXPECT_EQ(label->font().families().value(0), "Tahoma");
  EXPECT_EQ(label->font().pixelSize(), 13);
  // With plain text fixed, Qt does not try to detect markup in the status message.
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_EQ(label->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(label->text().toStdString().rfind("Stopped. The service \"AppServerService\" is ", 0), 0u)
      << label->text().toStdString();
}

TEST_F(ServiceManagerWindowTest, TabMovesThroughTheControlsInTheirTabOrder) {
  FForm->activateWindow();
  // focusWidget() is null while no window of the application has the focus, so the key presses
  // below need an active window.
  ASSERT_TRUE(QTest::qWaitForWindowActive(FForm));
  EXPECT_EQ(QApplication::focusWidget(), Find("Button1")) << "the first control in tab order starts with the focus";
  Find("Button1")->setFocus();
  std::vector<QString> visited;
  // Five steps for five controls: the last one has to come back to Button1, which shows that the
  // order is a closed circle and that the label is not part of it.
  for (int step = 0; step < 5; ++step) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    visited.push_back(QApplication::focusWidget()->objectName());
  }
  EXPECT_EQ(visited, (std::vector<QString>{"Button2", "Button3", "Button4", "ListBox1", "Button1"}));
}

TEST_F(ServiceManagerWindowTest, ListsTheRegisteredServerClassesInCatalogOrder) {
  std::vector<QString> expected;
  // The expected names come from the live factory in its own order, so the comparison follows
  // whatever the loaded packages have registered.
  TServerMethodFactory::Instance().ForEach(
      [&expected](const std::string& aName, const IServerMethodFactory&) { expected.push_back(aName.c_str()); });
  std::vector<QString> listed;
  auto* listBox = Find<QListWidget>("ListBox1");
  for (int row = 0; row < listBox->count(); ++row) listed.push_back(listBox->item(row)->text());
  EXPECT_EQ(listed, expected);
  // Two empty lists would also be equal; looking for a class by name makes sure the packages did
  // register something.
  EXPECT_NE(std::find(listed.begin(), listed.end(), "TEcho"), listed.end());
  EXPECT_NE(std::find(listed.begin(), listed.end(), "TOrders"), listed.end());
}

}  // namespace
