#include "platform/shell/Shell.App.h"

#include <windows.h>
#include <shellapi.h>

#include <memory>
#include <sstream>
#include <type_traits>

#include "contracts/Service.Contract.h"
#include "framework/Errors.h"
#include "framework/Platform.Win32.h"

namespace {

// Lets THandle close the process handle also when a throw leaves RunElevated.
struct TCloseHandle {
  void operator()(HANDLE aHandle) const noexcept { CloseHandle(aHandle); }
};
using THandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, TCloseHandle>;

// aWord as the child's runtime reads it back as one argument: quoted, with
// backslashes before a quote doubled, when it holds a quote.
std::string QuotedArgument(const std::string& aWord) {
  // The words come from a whitespace split and so hold no blanks; without a quote, backslashes are
  // literal too and the word can go as it is.
  if (aWord.find('"') == std::string::npos) return aWord;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char character : aWord) {
    if (character == '\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, n backslashes become 2n + 1, the last one escaping the quote: a\"b turns
    // into "a\\\"b". Before other characters they stay as they were.
    quoted.append(character == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += character;
  }
  // Backslashes at the end stand before the closing quote, so they are doubled to keep it from
  // being escaped.
  quoted.append(backslashes * 2, '\\');
  return quoted + '"';
}

// The switch and aParameters split on whitespace, each word one argument.
std::string CommandTail(const std::string& aSwitch, const std::string& aParameters) {
  std::string tail = aSwitch;
  std::istringstream words(aParameters);
  for (std::string word; words >> word;) tail += ' ' + QuotedArgument(word);
  return tail;
}

// The host's exit codes ("appserver-host --help").
std::string ExitCodeMeaning(DWORD aExitCode) {
  switch (static_cast<int>(aExitCode)) {
    case HostExitCode::BadSwitch:
      return " (a switch was refused)";
    case HostExitCode::BadSetup:
      return " (the configuration file or a package was refused)";
    default:
      return "";
  }
}

std::string RunElevated(TShellApp::TWindowHandle aWindowHandle, const std::string& aSwitch, const std::string& aWhat,
                        const std::string& aExecutablePath, const std::string& aParameters) {
  const std::string tail = CommandTail(aSwitch, aParameters);
  const std::string shown = "\"" + aExecutablePath + " " + tail + "\"";
  const std::wstring file = WideText(aExecutablePath);
  const std::wstring parameters = WideText(tail);
  SHELLEXECUTEINFOW execution{};
  execution.cbSize = sizeof execution;
  // The process handle to wait on; errors come back to us, not in a box of the shell's.
  execution.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  execution.hwnd = reinterpret_cast<HWND>(aWindowHandle);
  execution.lpVerb = L"runas";
  execution.lpFile = file.c_str();
  execution.lpParameters = parameters.c_str();
  execution.nShow = SW_HIDE;
  if (!ShellExecuteExW(&execution)) {
    const DWORD error = GetLastError();
    if (error == ERROR_CANCELLED)
      throw EAppServerError(aWhat + " was cancelled: the request for administrator rights to run " + shown +
                            " was declined.");
    throw EAppServerError(aWhat + " failed: cannot run " + shown + ": " + SystemErrorText(error) + ".");
  }
  if (!execution.hProcess)
    throw EAppServerError(aWhat + " failed: running " + shown + " gave no process to wait for.");
  const THandle process(execution.hProcess);
  DWORD exitCode = 0;
  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(process.get(), &exitCode))
    throw EAppServerError(aWhat + " failed: cannot learn how " + shown +
                          " ended: " + SystemErrorText(GetLastError()) + ".");
  // The run is a window program without a console: what it printed is out
  // of reach, its exit code says what kind of failure it met.
  if (exitCode != 0)
    throw EAppServerError(aWhat + " failed: " + shown + " exited with code " + std::to_string(exitCode) +
                          ExitCodeMeaning(exitCode) + ". Run it in a console opened as administrator to read why.");
  return aWhat + " succeeded: " + shown + " ended with code 0.";
}

}  // namespace

std::string TShellApp::InstallService(TWindowHandle aWindowHandle, const std::string& aExecutablePath,
                                      const std::string& aParameters) {
  return RunElevated(aWindowHandle, "/install", "Installing the service", aExecutablePath, aParameters);
}

std::string TShellApp::UninstallService(TWindowHandle aWindowHandle, const std::string& aExecutablePath,
                                        const std::string& aParameters) {
  return RunElevated(aWindowHandle, "/uninstall", "Uninstalling the service", aExecutablePath, aParameters);
}
