/*
 * Runs this same executable again with the probe switch and a package path, so that a package
 * crashing on load ends the child and not the caller, and reports its exit code.
 */
#include <windows.h>

#include <cstdio>

#include "framework/Errors.h"
#include "framework/Platform.h"
#include "framework/Platform.Win32.h"
#include "tools/Catalog.Probe.h"

TProbeResult ProbePackage(const std::filesystem::path& aPackage) {
  const std::wstring program = ExecutablePath().native();
  // A file name holds no quote, so quotes around each are enough.
  std::wstring commandLine = L"\"" + program + L"\" " + WideText(ProbeSwitch) + L" \"" + aPackage.native() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // The child writes to the caller's own streams; this works only together with the TRUE for
  // handle inheritance in CreateProcessW.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    throw EAppServerError("Cannot start " + Utf8Text(program) + " to load \"" + Utf8Text(aPackage.native()) +
                          "\": error " + std::to_string(GetLastError()));
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  // Large codes are usually NTSTATUS values, recognisable in hex: an access violation reads
  // 0xC0000005, while 3 stays "exit code 3".
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
  return {code == 0, code == 1, "exit code " + (code > 0xFFFF ? std::string(hex) : std::to_string(code))};
}
