// The service manager window on Qt as a user meets it: created by the
// desktop application with the example packages loaded (or none), clicked
// with the mouse, and closed at the end of each test.
#pragma once

#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "framework/Package.Loader.h"
#include "platform/desktop/Desktop.Application.Qt.h"
#include "service/AppServer.Service.Manager.fm.h"
#include "tests/platform/desktop/Desktop.Test.Support.h"

class ServiceManagerWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (LoadPackages())
      for (const char* name : {"Echo.sm.catalog.so", "Orders.sm.catalog.so"})
        FPackages.push_back(std::make_unique<TPackageLoader>(std::filesystem::path(APPSERVER_BIN_DIR) / name, true));
    TDesktopApplication_Qt::Instance().Initialize();
    TDesktopApplication_Qt::Instance().CreateForm(AppServerServiceManagerFormClass);
    FForm = TDesktopApplication_Qt::Instance().MainWindow();
    ASSERT_NE(FForm, nullptr);
  }
  // The window goes the way a user closes it, before the packages go.
  void TearDown() override {
    if (TDesktopApplication_Qt::Instance().MainForm()) CloseMainFormAndRun();
    TDesktopApplication_Qt::Instance().Finalize();
  }
  virtual bool LoadPackages() const { return true; }

  template <class TControl = QWidget>
  TControl* Find(const char* aName) const {
    auto* control = FForm->findChild<TControl*>(aName);
    EXPECT_NE(control, nullptr) << aName;
    return control;
  }
  std::vector<std::string> Click(const char* aButton) {
    QPushButton* button = Find<QPushButton>(aButton);
    return CloseErrorDialogsDuring([button] { QTest::mouseClick(button, Qt::LeftButton); });
  }
  bool WindowIsVisible() const { return FForm->isVisible(); }
  std::string LabelText(const char* aLabel) const { return Find<QLabel>(aLabel)->text().toStdString(); }
  std::vector<std::string> ListItems(const char* aListBox) const {
    std::vector<std::string> items;
    auto* listBox = Find<QListWidget>(aListBox);
    for (int row = 0; row < listBox->count(); ++row) items.push_back(listBox->item(row)->text().toStdString());
    return items;
  }
  // Closes the window as a user does; the desktop application destroys it.
  void CloseWindow() { CloseMainFormAndRun(); }
  bool MainFormExists() const { return TDesktopApplication_Qt::Instance().MainForm() != nullptr; }

  std::vector<std::unique_ptr<TPackageLoader>> FPackages;
  QWidget* FForm = nullptr;
};
