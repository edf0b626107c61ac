// The service manager window on Win32: its layout, tab order, list and
// manifest, read back through the system's own calls and against
// the values the window is designed with rather than against its own table.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "framework/Catalog.h"
#include "framework/Platform.h"
#include "tests/platform/service/support/Service.Controller.Win32.h"
#include "tests/service/Service.Manager.Window.Fixture.h"
#include "tests/support/Argument.Recorder.h"
#include "tests/support/Child.Process.h"
#include "tests/support/Install.Test.Support.h"
#include "tests/support/Http.Test.Client.h"

namespace {

// The DPI that the window is expected at: Wine's 96 unless a test that
// starts this program again under another DPI says otherwise.
constexpr const char* ExpectedDpiVariable = "APPSERVER_TEST_EXPECTED_DPI";

UINT ExpectedDpi() {
  const char* dpi = std::getenv(ExpectedDpiVariable);
  return dpi && *dpi ? static_cast<UINT>(std::atoi(dpi)) : 96;
}

// A length of the design, in pixels at 96 DPI, at aDpi.
LONG Scaled(int aPixels, UINT aDpi = ExpectedDpi()) { return MulDiv(aPixels, static_cast<int>(aDpi), 96); }

// aControl's place in its parent's client area.
RECT PlaceInParent(HWND aControl) {
  RECT rect;
  GetWindowRect(aControl, &rect);
  MapWindowPoints(nullptr, GetParent(aControl), reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

struct TFontSeen {
  std::string Face;           // as the control asks for it
  LONG Height = 0;            // as the control asks for it
  std::string RealisedFace;   // what the system found
  LONG CharacterHeight = 0;   // of the realised font, without internal leading
};

TFontSeen FontOf(HWND aControl) {
  TFontSeen seen;
  const auto font = reinterpret_cast<HFONT>(SendMessageW(aControl, WM_GETFONT, 0, 0));
  LOGFONTW design{};
  if (!font || !GetObjectW(font, sizeof design, &design)) return seen;
  seen.Face = Utf8Text(design.lfFaceName);
  seen.Height = design.lfHeight;
  const auto release = [aControl](HDC aContext) { ReleaseDC(aControl, aContext); };
  const std::unique_ptr<std::remove_pointer_t<HDC>, decltype(release)> context(GetDC(aControl), release);
  const HGDIOBJ previous = SelectObject(context.get(), font);
  wchar_t face[LF_FACESIZE] = {};
  GetTextFaceW(context.get(), LF_FACESIZE, face);
  TEXTMETRICW metrics{};
  GetTextMetricsW(context.get(), &metrics);
  SelectObject(context.get(), previous);
  seen.RealisedFace = Utf8Text(face);
  seen.CharacterHeight = metrics.tmHeight - metrics.tmInternalLeading;
  return seen;
}

HWND FocusOf(DWORD aThreadId) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  return GetGUIThreadInfo(aThreadId, &info) ? info.hwndFocus : nullptr;
}

TEST_F(ServiceManagerWindowTest, HasTheCaptionAndClientAreaOfItsLayout) {
  ASSERT_EQ(GetDpiForWindow(Window()), ExpectedDpi());
  EXPECT_EQ(WindowText(Window()), "AppServer Service Manager");
  RECT client;
  GetClientRect(Window(), &client);
  EXPECT_EQ(client.right - client.left, Scaled(415));
  EXPECT_EQ(client.bottom - client.top, Scaled(333));
  EXPECT_NE(dynamic_cast<TfmAppServerServiceManager*>(&FProgram->Form()), nullptr);
}

// Every control at the place, with the caption, style and font of its
// layout, scaled to aDpi.
void ExpectControlsLaidOutAt(const TWindowThread& aProgram, UINT aDpi) {
  struct TCase {
    const char* Name;
    RECT Place;  // left, top, right, bottom
    std::wstring Class;
    std::string Caption;
  };
  const TCase cases[] = {
      {"Button3", {8, 8, 8 + 129, 8 + 25}, L"Button", "Install Service"},
      {"Button4", {143, 8, 143 + 161, 8 + 25}, L"Button", "Uninstall Service"},
      {"Button1", {8, 89, 8 + 75, 89 + 25}, L"Button", "Start"},
      {"Button2", {89, 89, 89 + 75, 89 + 25}, L"Button", "Stop"},
      {"ListBox1", {8, 120, 8 + 399, 120 + 205}, L"ListBox", ""},
  };
  for (const TCase& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    const HWND control = aProgram.Control(testCase.Name);
    const RECT place = PlaceInParent(control);
    EXPECT_EQ(place.left, Scaled(testCase.Place.left, aDpi));
    EXPECT_EQ(place.top, Scaled(testCase.Place.top, aDpi));
    EXPECT_EQ(place.right - place.left, Scaled(testCase.Place.right - testCase.Place.left, aDpi));
    EXPECT_EQ(place.bottom - place.top, Scaled(testCase.Place.bottom - testCase.Place.top, aDpi));
    EXPECT_TRUE(IsWindowVisible(control));
    EXPECT_EQ(WindowClassName(control), testCase.Class);
    const LONG style = GetWindowLongW(control, GWL_STYLE);
    EXPECT_TRUE(style & WS_TABSTOP);
    if (testCase.Class == L"Button") {
      EXPECT_EQ(WindowText(control), testCase.Caption);
      EXPECT_EQ(style & BS_TYPEMASK, BS_PUSHBUTTON);
    } else {
      EXPECT_FALSE(style & LBS_SORT) << "the list keeps the catalog's order";
    }
    const TFontSeen font = FontOf(control);
    EXPECT_EQ(font.Face, "Tahoma");
    EXPECT_EQ(font.Height, -Scaled(13, aDpi));
    EXPECT_EQ(font.RealisedFace, "Tahoma") << "Tahoma is not installed";
    EXPECT_EQ(font.CharacterHeight, Scaled(13, aDpi));
  }
}

TEST_F(ServiceManagerWindowTest, EveryControlHasThePlaceCaptionStyleAndFontOfItsLayout) {
  ExpectControlsLaidOutAt(*FProgram, ExpectedDpi());
}

// Moved to a monitor of another DPI, the window lays its controls out anew
// and takes the place that the system suggests. Wine has one DPI for all
// monitors and never sends the message: the test sends what Windows does.
TEST_F(ServiceManagerWindowTest, LaysItselfOutAgainOnAMonitorOfAnotherDpi) {
  RECT suggested{50, 60, 50 + 700, 60 + 560};
  SendMessageW(Window(), WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
  RECT window;
  GetWindowRect(Window(), &window);
  EXPECT_EQ(window.left, suggested.left);
  EXPECT_EQ(window.top, suggested.top);
  EXPECT_EQ(window.right, suggested.right);
  EXPECT_EQ(window.bottom, suggested.bottom);
  ExpectControlsLaidOutAt(*FProgram, 144);
}

// The window runs with what the host's manifest asks for: per-monitor DPI
// awareness, and the common controls of version 6, whose buttons carry the
// shield (BCM_GETIDEALSIZE is one of their messages).
TEST_F(ServiceManagerWindowTest, RunsPerMonitorDpiAwareWithVersion6OfTheCommonControls) {
  EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetWindowDpiAwarenessContext(Window())),
            DPI_AWARENESS_PER_MONITOR_AWARE);
  for (const char* name : {"Button3", "Button4"}) {
    SCOPED_TRACE(name);
    SIZE ideal{};
    EXPECT_TRUE(SendMessageW(Control(name), BCM_GETIDEALSIZE, 0, reinterpret_cast<LPARAM>(&ideal)));
  }
}

// Wine takes its DPI from the registry when a program starts: this program
// runs its layout tests again, as a child, under 144 DPI.
TEST_F(ServiceManagerWindowTest, IsLaidOutAtTheDpiOfItsMonitor) {
  if (ExpectedDpi() != 96) GTEST_SKIP() << "the child itself";
  const auto setDpi = [](DWORD aDpi) {
    return RegSetKeyValueW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", L"LogPixels", REG_DWORD, &aDpi, sizeof aDpi);
  };
  ASSERT_EQ(setDpi(144), ERROR_SUCCESS);
  const std::string layoutTests = "--gtest_filter=ServiceManagerWindowTest.HasThe*:ServiceManagerWindowTest.Every*";
  const TProgramRun child =
      RunProgram(ExecutablePath(), {layoutTests}, {std::string(ExpectedDpiVariable) + "=144"});
  setDpi(96);
  EXPECT_EQ(child.ExitCode, 0) << child.Output << child.Errors;
  EXPECT_NE(child.Output.find("[  PASSED  ] 2 tests"), std::string::npos) << child.Output;
}

// An addition to the five controls: the status line between the two rows
// of buttons, a static control in the window's font that takes no focus.
TEST_F(ServiceManagerWindowTest, TheStatusLineLiesBetweenTheRowsOfButtonsAndSaysWhatGoesOn) {
  const HWND label = Control("Label1");
  const RECT place = PlaceInParent(label);
  EXPECT_EQ(place.left, Scaled(8));
  EXPECT_EQ(place.top, Scaled(45));
  EXPECT_EQ(place.right - place.left, Scaled(399));
  EXPECT_EQ(place.bottom - place.top, Scaled(36));
  EXPECT_TRUE(IsWindowVisible(label));
  EXPECT_EQ(WindowClassName(label), L"Static");
  const LONG style = GetWindowLongW(label, GWL_STYLE);
  EXPECT_FALSE(style & WS_TABSTOP);
  EXPECT_TRUE(style & SS_NOPREFIX);
  const TFontSeen font = FontOf(label);
  EXPECT_EQ(font.Face, "Tahoma");
  EXPECT_EQ(font.Height, -Scaled(13));
  EXPECT_EQ(LabelText("Label1").rfind("Stopped. The service \"AppServerService\" is ", 0), 0u) << LabelText("Label1");
}

TEST_F(ServiceManagerWindowTest, TabMovesThroughTheControlsInTheirTabOrder) {
  const DWORD thread = FProgram->ThreadId();
  EXPECT_EQ(FocusOf(thread), Control("Button1")) << "the first control in tab order starts with the focus";
  std::vector<std::string> visited;
  for (const char* name : {"Button2", "Button3", "Button4", "ListBox1", "Button1"}) {
    const HWND before = FocusOf(thread);
    PostMessageW(before, WM_KEYDOWN, VK_TAB, 0);
    PostMessageW(before, WM_KEYUP, VK_TAB, 0);
    WaitFor([&] { return FocusOf(thread) != before; }, std::chrono::seconds(2));
    EXPECT_EQ(FocusOf(thread), Control(name)) << "after " << visited.size() << " steps";
    visited.push_back(name);
  }
}

TEST_F(ServiceManagerWindowTest, ListsTheRegisteredServerClassesInCatalogOrder) {
  std::vector<std::string> expected;
  TServerMethodFactory::Instance().ForEach(
      [&expected](const std::string& aName, const IServerMethodFactory&) { expected.push_back(aName); });
  const std::vector<std::string> listed = ListItems("ListBox1");
  EXPECT_EQ(listed, expected);
  EXPECT_NE(std::find(listed.begin(), listed.end(), "TEcho"), listed.end());
  EXPECT_NE(std::find(listed.begin(), listed.end(), "TOrders"), listed.end());
}

// Windows removes a running service once it stops: the window's uninstall
// says so, and its status line agrees until the service has stopped.
TEST_F(ServiceManagerWindowTest, UninstallingTheRunningServiceSaysItGoesOnceStopped) {
  const TScratchDirectory directory;
  SetVariable(ArgumentsFileVariable, (directory.Path() / "recorded-arguments").string());
  const TInstalledTestService service;
  service.Controller().Start();
  ASSERT_TRUE(service.Controller().WaitForState(SERVICE_RUNNING));
  const std::string goes = "The service \"AppServerService\" is uninstalled but still runs; it goes once stopped.";
  const auto reports = Click("Button4");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("Uninstalling the service succeeded"), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find("\n" + goes), std::string::npos) << reports[0];
  EXPECT_EQ(LabelText("Label1"), "Stopped. " + goes);
  service.Controller().Control(SERVICE_CONTROL_STOP);
  ASSERT_TRUE(service.Controller().WaitForState(SERVICE_STOPPED));
  // The recorder removed nothing: the service is still there, stopped.
  Click("Button2");
  EXPECT_EQ(LabelText("Label1"), "Stopped. The service \"AppServerService\" is installed, not running.");
  RemoveVariable(ArgumentsFileVariable);
}

TEST(ServiceManagerWindowManifestTest, TheHostAsksForNoElevationPerMonitorDpiAndCommonControls6) {
  const std::wstring host = (std::filesystem::path(APPSERVER_BIN_DIR) / "appserver-host.exe").wstring();
  const HMODULE module =
      LoadLibraryExW(host.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  const std::unique_ptr<std::remove_pointer_t<HMODULE>, decltype(&FreeLibrary)> owned(module, &FreeLibrary);
  const HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(resource, nullptr) << "the host has no manifest";
  const std::string manifest(static_cast<const char*>(LockResource(LoadResource(module, resource))),
                             SizeofResource(module, resource));
  for (const char* expected : {R"(<requestedExecutionLevel level="asInvoker")", ">true/pm</dpiAware>",
                               ">PerMonitor</dpiAwareness>",
                               R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")"}) {
    EXPECT_NE(manifest.find(expected), std::string::npos) << expected;
  }
}

}  // namespace
