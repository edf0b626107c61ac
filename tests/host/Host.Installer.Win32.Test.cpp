// The installer as a Windows user meets it, in a Wine prefix of the test's
// own: installed silently under Program Files, the installed host serves in
// a console, installs its service from the window's button and serves as
// that service; the silent uninstall stops and removes every service
// installed from that folder, and leaves no file, shortcut or uninstall
// entry behind. Runs on a display of its own, for the window.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "framework/Platform.Win32.h"
#include "tests/host/Host.Executable.h"
#include "tests/platform/service/support/Service.Controller.Win32.h"
#include "tests/support/Child.Process.h"
#include "tests/support/Install.Test.Support.h"

namespace {

namespace fs = std::filesystem;

struct THandleClose {
  void operator()(HANDLE aHandle) const noexcept { CloseHandle(aHandle); }
};
using THandle = std::unique_ptr<void, THandleClose>;

const fs::path Installer = fs::absolute(APPSERVER_SETUP).make_preferred();
const fs::path Shipped = fs::absolute(APPSERVER_SHIPPED_DIR).make_preferred();
const fs::path Folder = L"C:\\Program Files\\Varn Test Host";
const fs::path InstalledHost = Folder / "appserver-host.exe";
constexpr wchar_t UninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VarnAppServer";

// Runs aCommandLine as it stands: NSIS takes "/D=" unquoted, spaces and all.
DWORD RunCommandLine(std::wstring aCommandLine) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION information{};
  if (!CreateProcessW(nullptr, aCommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &information)) {
    ADD_FAILURE() << "cannot run " << Utf8Text(aCommandLine) << ": " << SystemErrorText(GetLastError());
    return ~0u;
  }
  const THandle process(information.hProcess);
  const THandle thread(information.hThread);
  DWORD code = STILL_ACTIVE;
  if (WaitForSingleObject(process.get(), 60000) == WAIT_OBJECT_0) GetExitCodeProcess(process.get(), &code);
  return code;
}

// Appended, not "\"" + text: GCC 12 warns falsely about the latter.
std::string Quoted(const fs::path& aPath) {
  std::string quoted(1, '"');
  quoted += aPath.string();
  quoted += '"';
  return quoted;
}

std::set<std::string> FileNames(const fs::path& aFolder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(aFolder)) names.insert(entry.path().filename().string());
  return names;
}

std::string UninstallString() {
  wchar_t value[1024] = L"";
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, UninstallKey, L"UninstallString", RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS)
    return "";
  return Utf8Text(value);
}

fs::path StartMenuShortcut() {
  wchar_t programs[MAX_PATH] = L"";
  SHGetFolderPathW(nullptr, CSIDL_COMMON_PROGRAMS, nullptr, SHGFP_TYPE_CURRENT, programs);
  return fs::path(programs) / "Varn Application Server.lnk";
}

struct TWindowSearch {
  DWORD Process;
  const wchar_t* Class;
  HWND Found = nullptr;
};

BOOL CALLBACK MatchWindow(HWND aWindow, LPARAM aSearch) {
  auto& search = *reinterpret_cast<TWindowSearch*>(aSearch);
  DWORD process = 0;
  GetWindowThreadProcessId(aWindow, &process);
  wchar_t windowClass[64] = L"";
  GetClassNameW(aWindow, windowClass, 64);
  if (process != search.Process || !IsWindowVisible(aWindow) || std::wstring(windowClass) != search.Class)
    return TRUE;
  search.Found = aWindow;
  return FALSE;
}

// A visible top-level window of the process aProcess with the class aClass.
HWND WaitForWindow(DWORD aProcess, const wchar_t* aClass) {
  TWindowSearch search{aProcess, aClass};
  WaitFor(
      [&] {
        EnumWindows(&MatchWindow, reinterpret_cast<LPARAM>(&search));
        return search.Found != nullptr;
      },
      std::chrono::seconds(20));
  return search.Found;
}

std::string WindowText(HWND aWindow) {
  wchar_t text[2048] = L"";
  GetWindowTextW(aWindow, text, 2048);
  return Utf8Text(text);
}

// The installed window's "Install Service" button, clicked as a user does,
// and the message box it answers with, read and closed.
std::string InstallFromTheWindow() {
  TChildProcess window(InstalledHost, {"/a"});
  const HWND form = WaitForWindow(window.GetPid(), L"AppServer.Form");
  if (!form) return "no window: " + window.StandardError();
  const HWND button = FindWindowExW(form, nullptr, L"Button", L"Install Service");
  if (!button) return "no install button";
  // Posted: the click runs the install and then holds a modal box open.
  PostMessageW(button, BM_CLICK, 0, 0);
  const HWND box = WaitForWindow(window.GetPid(), L"#32770");
  if (!box) return "no message box";
  const std::string said = WindowText(GetDlgItem(box, 0xFFFF));
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  PostMessageW(form, WM_CLOSE, 0, 0);
  EXPECT_EQ(window.WaitForExit(), 0) << window.StandardError();
  return said;
}

TEST(HostInstallerTest, InstallsServesAsConsoleAndServiceAndUninstallsToNothing) {
  ASSERT_EQ(RunCommandLine(L"\"" + Installer.native() + L"\" /S /D=" + Folder.native()), 0u);
  std::set<std::string> expected = FileNames(Shipped);
  expected.insert("uninstall.exe");
  EXPECT_EQ(FileNames(Folder), expected);
  EXPECT_TRUE(fs::exists(StartMenuShortcut())) << StartMenuShortcut();
  EXPECT_EQ(UninstallString(), Quoted(Folder / "uninstall.exe"));

  {
    // Ended with the object; Ctrl+C in a console is HostStartTest's.
    TChildProcess console(InstalledHost, {"/console"});
    ASSERT_TRUE(WaitFor(EchoAnswers)) << console.StandardError();
    EXPECT_TRUE(console.WaitForOutput("Varn Application Server: Serving 2 packages with 2 server classes"))
        << console.StandardOutput();
  }

  const std::string said = InstallFromTheWindow();
  EXPECT_TRUE(Contains(said, "Installing the service succeeded")) << said;
  EXPECT_TRUE(Contains(said, "The service \"AppServerService\" is installed, not running.")) << said;
  {
    // Closed before the uninstall: a deleted service goes once no one has
    // it open.
    const TServiceController service("AppServerService");
    EXPECT_TRUE(Contains(service.Configuration(), Quoted(InstalledHost))) << service.Configuration();
    service.Start();
    ASSERT_TRUE(service.WaitForState(SERVICE_RUNNING)) << ServiceStateName(service.Query().dwCurrentState);
    ASSERT_TRUE(WaitFor(EchoAnswers));
  }
  // A second instance from the same folder, and a service from elsewhere
  // under the host's naming, which the uninstaller leaves alone.
  EXPECT_EQ(RunProgram(InstalledHost, {"/install", "/name", "second"}).ExitCode, 0);
  MarkServiceInstalled("VarnAppServer_other");

  // The uninstaller runs on from a copy of itself: what it leaves is waited for.
  ASSERT_EQ(RunCommandLine(L"\"" + (Folder / "uninstall.exe").native() + L"\" /S"), 0u);
  EXPECT_TRUE(WaitFor([] { return !fs::exists(Folder) && UninstallString().empty(); }, std::chrono::seconds(60)))
      << (fs::exists(Folder) ? "files are left" : "the uninstall entry is left");
  if (fs::exists(Folder)) {
    for (const std::string& name : FileNames(Folder)) ADD_FAILURE() << "left: " << name;
  }
  EXPECT_FALSE(fs::exists(StartMenuShortcut()));
  EXPECT_FALSE(ServiceInstalled("AppServerService"));
  EXPECT_FALSE(ServiceInstalled("VarnAppServer_second"));
  EXPECT_FALSE(EchoAnswers()) << "the service was stopped";
  EXPECT_TRUE(ServiceInstalled("VarnAppServer_other"));
  UnmarkServiceInstalled("VarnAppServer_other");
}

}  // namespace
