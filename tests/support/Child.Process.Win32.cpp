/*
 * Starts a child with CreateProcessW and follows it by its process handle. Start builds the
 * command line and environment block as single wide strings and hands over three inheritable file
 * handles as the standard streams. IsRunning polls the process handle and stores the exit code in
 * FExitCode, which Interrupt and the destructor check before they act on the child. The handle
 * stays open until the destructor, so the exit code remains readable after the child has ended.
 */
#include <windows.h>

#include <random>
#include <stdexcept>

#include "framework/Platform.Win32.h"
#include "tests/support/Child.Process.Platform.h"
#include "tests/support/Child.Process.h"

namespace {

struct THandleClose {
  void operator()(void* aHandle) const noexcept {
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, other calls with null; neither may be
    // closed.
    if (aHandle != nullptr && aHandle != INVALID_HANDLE_VALUE) CloseHandle(aHandle);
  }
};
using THandle = std::unique_ptr<void, THandleClose>;

[[noreturn]] void RaiseSystemError(const std::string& aWhat) {
  throw std::runtime_error(aWhat + ": " + SystemErrorText(GetLastError()));
}

// A file the child inherits as a standard handle; the test reads it while
// the child still writes.
THandle InheritableFile(const std::filesystem::path& aPath, DWORD aAccess, DWORD aDisposition) {
  // TRUE marks the handle inheritable; CreateProcessW passes on only handles marked this way.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  THandle file(CreateFileW(aPath.c_str(), aAccess, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           &inheritable, aDisposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) RaiseSystemError("Cannot open " + Utf8Text(aPath.native()));
  return file;
}

// One parameter quoted so that CommandLineToArgvW gives it back unchanged.
std::wstring QuotedParameter(const std::wstring& aParameter) {
  // An empty parameter needs its quotes, or it would vanish from the command line.
  if (!aParameter.empty() && aParameter.find_first_of(L" \t\n\v\"") == std::wstring::npos) return aParameter;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : aParameter) {
    if (c == L'\\') {
      // Backslashes are held back until the next character shows whether they stand before a
      // quote. One backslash and a quote become 1 * 2 + 1 = 3 backslashes and the quote; before
      // another character the count is unchanged.
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}

}  // namespace

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> variables;
  const std::unique_ptr<wchar_t, decltype(&FreeEnvironmentStringsW)> block(GetEnvironmentStringsW(),
                                                                           &FreeEnvironmentStringsW);
  // The block is a run of null-terminated strings ended by an empty one, so each step skips the
  // text and its null.
  for (const wchar_t* entry = block.get(); entry != nullptr && *entry != L'\0'; entry += wcslen(entry) + 1) {
    variables.push_back(Utf8Text(entry));
  }
  return variables;
}

std::filesystem::path CreateScratchDirectory(std::string_view aPrefix) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / (std::string(aPrefix) + std::to_string(random()));
    // CreateDirectoryW fails on an existing name, so success means that the directory is new. Only
    // a name collision leads to another attempt.
    if (CreateDirectoryW(path.c_str(), nullptr)) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS) RaiseSystemError("Cannot create " + Utf8Text(path.native()));
  }
  throw std::runtime_error("Cannot create a scratch directory: every name tried exists");
}

void TChildProcess::Start(const std::filesystem::path& aExecutable, const std::vector<std::string>& aArguments,
                          const std::vector<std::string>& aEnvironment) {
  const THandle input = InheritableFile(L"NUL", GENERIC_READ, OPEN_EXISTING);
  const THandle output = InheritableFile(FOutputDirectory / "stdout", GENERIC_WRITE, CREATE_ALWAYS);
  const THandle errors = InheritableFile(FOutputDirectory / "stderr", GENERIC_WRITE, CREATE_ALWAYS);

  // The executable comes first because the child takes the first parameter as its argv[0].
  std::wstring commandLine = QuotedParameter(aExecutable.native());
  for (const auto& argument : aArguments) commandLine += L" " + QuotedParameter(WideText(argument));
  std::wstring environment;
  for (const auto& variable : aEnvironment) environment += WideText(variable) + L'\0';
  // Each variable ends with its own null, and this extra one ends the block.
  environment += L'\0';

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.get();
  startup.hStdOutput = output.get();
  startup.hStdError = errors.get();
  PROCESS_INFORMATION process{};
  // CreateProcessW may write to the command line, hence the mutable buffer. The new process group
  // takes the child's process id as its own id, which lets Interrupt reach it without reaching the
  // test.
  if (!CreateProcessW(aExecutable.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, environment.data(), nullptr, &startup,
                      &process)) {
    RaiseSystemError("Cannot start " + Utf8Text(aExecutable.native()));
  }
  CloseHandle(process.hThread);
  FProcess = process.hProcess;
  FPid = process.dwProcessId;
}

TChildProcess::~TChildProcess() {
  if (FProcess != nullptr) {
    if (!FExitCode) {
      TerminateProcess(FProcess, 1);
      // TerminateProcess only requests the end; waiting for it lets the child's hold on its output
      // files go before the directory is removed.
      WaitForSingleObject(FProcess, INFINITE);
    }
    CloseHandle(FProcess);
  }
  std::error_code ignored;
  std::filesystem::remove_all(FOutputDirectory, ignored);
}

void TChildProcess::Interrupt() const {
  // Ctrl+C is disabled in a new process group, so Ctrl+Break is the event to send.
  if (!FExitCode) GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, FPid);
}

bool TChildProcess::IsRunning() {
  if (FExitCode) return false;
  // The handle is asked before the exit code, since GetExitCodeProcess gives 259 for a running
  // process and a child may also exit with 259.
  if (WaitForSingleObject(FProcess, 0) != WAIT_OBJECT_0) return true;
  DWORD exitCode = 0;
  GetExitCodeProcess(FProcess, &exitCode);
  FExitCode = static_cast<int>(exitCode);
  return false;
}
