// How Windows users start the host and meet its output: from Explorer (a
// window, no console), from cmd (its output in cmd's console, Ctrl+C stops
// it) and from a batch file (which waits for it and reads its exit code).
// Runs on a display of its own, where consoles open windows as they do on a
// desktop.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "framework/Platform.Win32.h"
#include "tests/host/Host.Executable.h"
#include "tests/support/Child.Process.h"

namespace {

struct THandleClose {
  void operator()(HANDLE aHandle) const noexcept { CloseHandle(aHandle); }
};
using THandle = std::unique_ptr<void, THandleClose>;

constexpr wchar_t ManagerWindowTitle[] = L"AppServer Service Manager";

BOOL CALLBACK AddVisibleWindowOfOthers(HWND aWindow, LPARAM aTitles) {
  DWORD process = 0;
  GetWindowThreadProcessId(aWindow, &process);
  if (process == GetCurrentProcessId() || !IsWindowVisible(aWindow)) return TRUE;
  wchar_t title[256] = L"";
  GetWindowTextW(aWindow, title, 256);
  reinterpret_cast<std::vector<std::wstring>*>(aTitles)->push_back(title);
  return TRUE;
}

// Every visible top-level window of another process, by title.
std::vector<std::wstring> VisibleWindowsOfOthers() {
  std::vector<std::wstring> titles;
  EnumWindows(&AddVisibleWindowOfOthers, reinterpret_cast<LPARAM>(&titles));
  return titles;
}

DWORD WaitForExitCode(HANDLE aProcess) {
  DWORD code = STILL_ACTIVE;
  if (WaitForSingleObject(aProcess, 20000) == WAIT_OBJECT_0) GetExitCodeProcess(aProcess, &code);
  return code;
}

TEST(HostStartTest, StartedAsExplorerDoesOnlyTheManagerWindowShows) {
  // "start" opens it through the shell as Explorer does, from a process
  // without a console, so that a console program would get a console window
  // of its own.
  std::wstring commandLine = L"start.exe \"" + Host.native() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION information{};
  ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                             &startup, &information))
      << SystemErrorText(GetLastError());
  const THandle start(information.hProcess);
  const THandle thread(information.hThread);
  EXPECT_EQ(WaitForExitCode(start.get()), 0u);
  HWND window = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    window = FindWindowW(nullptr, ManagerWindowTitle);
    return window != nullptr && IsWindowVisible(window);
  }));
  EXPECT_EQ(VisibleWindowsOfOthers(), std::vector<std::wstring>{ManagerWindowTitle});
  DWORD host = 0;
  GetWindowThreadProcessId(window, &host);
  const THandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, host));
  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(WaitForExitCode(process.get()), 0u);
}

// The text on the screen of the console that aProcessId is attached to, read
// by attaching to it; this process's own console is given up for good.
std::string ConsoleText(DWORD aProcessId) {
  FreeConsole();
  if (!AttachConsole(aProcessId)) return "";
  const THandle screen(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr));
  CONSOLE_SCREEN_BUFFER_INFO information{};
  std::wstring text;
  if (screen.get() != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(screen.get(), &information)) {
    text.resize(static_cast<std::size_t>(information.dwSize.X) * information.dwSize.Y);
    DWORD read = 0;
    ReadConsoleOutputCharacterW(screen.get(), text.data(), static_cast<DWORD>(text.size()), {0, 0}, &read);
    text.resize(read);
  }
  FreeConsole();
  return Utf8Text(text);
}

// The process that aParent started from the executable named aName, 0 when
// there is none.
DWORD ChildProcessOf(DWORD aParent, const wchar_t* aName) {
  const THandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID == aParent && _wcsicmp(entry.szExeFile, aName) == 0) return entry.th32ProcessID;
  }
  return 0;
}

// Ctrl+C typed into the console that aProcessId is attached to.
void TypeControlC(DWORD aProcessId) {
  FreeConsole();
  ASSERT_TRUE(AttachConsole(aProcessId)) << SystemErrorText(GetLastError());
  SetConsoleCtrlHandler(nullptr, TRUE);  // for the others on that console, not for this process
  EXPECT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << SystemErrorText(GetLastError());
  FreeConsole();
}

TEST(HostStartTest, ConsoleFromCmdPrintsIntoCmdsConsoleAndStopsOnControlC) {
  // cmd in a console window of its own, as a user opens it, runs the host
  // without redirecting anything.
  std::wstring commandLine = L"cmd.exe /c \"" + Host.native() + L"\" /console /port 8080";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION information{};
  ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                             nullptr, &startup, &information))
      << SystemErrorText(GetLastError());
  const THandle cmd(information.hProcess);
  const THandle thread(information.hThread);
  ASSERT_TRUE(WaitFor([&] { return EchoAnswersAt(8080); }, std::chrono::seconds(20)));
  std::string text;
  EXPECT_TRUE(WaitFor([&] {
    text = ConsoleText(information.dwProcessId);
    return Contains(text, "Varn Application Server: Serving 2 packages with 2 server classes") &&
           Contains(text, "GET /appserver/rest/TEcho/Echo/hello 200");
  }, std::chrono::seconds(20))) << text;
  const THandle host(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                 ChildProcessOf(information.dwProcessId, Host.filename().c_str())));
  ASSERT_NE(host.get(), nullptr) << "cmd runs no host";
  TypeControlC(information.dwProcessId);
  // Stopped as asked; cmd, which hears Ctrl+C too, ends as it will.
  EXPECT_EQ(WaitForExitCode(host.get()), 0u);
  EXPECT_FALSE(EchoAnswersAt(8080));
  WaitForExitCode(cmd.get());
}

TEST(HostStartTest, ABatchFileWaitsForTheHostAndReadsItsExitCode) {
  const TScratchDirectory directory;
  const struct {
    const char* Name;
    const char* Switches;
    const char* Expected;
  } cases[] = {
      {"install", "/install /name batch", "code 0"},
      {"installed twice", "/install /name batch", "code 1"},
      {"uninstall", "/uninstall /name batch", "code 0"},
      {"unknown switch", "/bogus", "code 2"},
      {"missing configuration file", "/console /config Z:\\nowhere\\appserver.json", "code 3"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    const std::filesystem::path batch = directory.Path() / "host.bat";
    std::ofstream(batch) << "@echo off\r\n\"" << Host.string() << "\" " << testCase.Switches
                         << "\r\necho code %ERRORLEVEL%\r\n";
    const TProgramRun run = RunProgram("C:\\windows\\system32\\cmd.exe", {"/c", batch.string()});
    EXPECT_TRUE(Contains(run.Output, testCase.Expected)) << run.Output << run.Errors;
  }
}

}  // namespace
