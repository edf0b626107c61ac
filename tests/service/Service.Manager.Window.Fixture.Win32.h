// The service manager window on Win32 as a user meets it: run by the
// desktop application on a thread of its own, with the example packages
// loaded (or none), driven with window messages, and closed at the end of
// each test, before the packages go.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contracts/Catalog.Contract.h"
#include "framework/Package.Discovery.h"
#include "framework/Platform.Win32.h"
#include "platform/desktop/Desktop.Application.Win32.h"
#include "service/AppServer.Service.Manager.fm.h"
#include "tests/platform/desktop/Desktop.Test.Support.Win32.h"

class ServiceManagerWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (LoadPackages()) LoadCatalogPackages(FindCatalogPackages(APPSERVER_BIN_DIR), FPackages);
    FProgram.emplace(AppServerServiceManagerFormClass);
  }
  void TearDown() override {
    FProgram.reset();
    FPackages.clear();
  }
  virtual bool LoadPackages() const { return true; }

  HWND Window() const { return FProgram->Window(); }
  HWND Control(const char* aName) const { return FProgram->Control(aName); }
  std::vector<std::string> Click(const char* aButton) { return FProgram->Click(aButton); }
  bool WindowIsVisible() const { return IsWindowVisible(Window()); }
  std::string LabelText(const char* aLabel) const { return WindowText(Control(aLabel)); }
  std::vector<std::string> ListItems(const char* aListBox) const {
    const HWND listBox = Control(aListBox);
    std::vector<std::string> items;
    const auto count = SendMessageW(listBox, LB_GETCOUNT, 0, 0);
    for (WPARAM index = 0; index < static_cast<WPARAM>(count); ++index) {
      std::wstring text(static_cast<std::size_t>(SendMessageW(listBox, LB_GETTEXTLEN, index, 0)) + 1, L'\0');
      const LRESULT length = SendMessageW(listBox, LB_GETTEXT, index, reinterpret_cast<LPARAM>(text.data()));
      text.resize(static_cast<std::size_t>(length));
      items.push_back(Utf8Text(text));
    }
    return items;
  }
  void CloseWindow() { FProgram->Close(); }
  bool MainFormExists() const { return TDesktopApplication_Win32::Instance().MainForm() != nullptr; }

  std::vector<std::shared_ptr<IPackageLoader>> FPackages;
  std::optional<TWindowThread> FProgram;
};
