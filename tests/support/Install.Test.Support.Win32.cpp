/*
 * Answers the platform questions through the Win32 API: elevation from the process token, and
 * installed services from real entries in the service control manager. Handles are held by
 * unique_ptr with matching deleters, so they are closed on a throw as well. An entry outlives the
 * handles that created it, so each marked service has to be unmarked again.
 */
#include "tests/support/Install.Test.Support.h"

#include <windows.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace {

struct TCloseHandle {
  void operator()(HANDLE aHandle) const noexcept { CloseHandle(aHandle); }
};

// Service control manager handles need CloseServiceHandle; CloseHandle is for kernel objects such
// as the token.
struct TCloseServiceHandle {
  void operator()(SC_HANDLE aHandle) const noexcept { CloseServiceHandle(aHandle); }
};
using TServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, TCloseServiceHandle>;

TServiceHandle OpenManager(DWORD aAccess) {
  TServiceHandle manager(OpenSCManagerW(nullptr, nullptr, aAccess));
  if (!manager)
    throw std::runtime_error("cannot open the service control manager: error " + std::to_string(GetLastError()));
  return manager;
}

// Widens char by char without a code page, which suits ASCII service names.
std::wstring Wide(const std::string& aName) { return std::wstring(aName.begin(), aName.end()); }

}  // namespace

bool ElevatesWithoutAPrompt() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // Owned from here on, so the token is closed whichever way the query below ends.
  const std::unique_ptr<std::remove_pointer_t<HANDLE>, TCloseHandle> owned(token);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) && elevation.TokenIsElevated;
}

// _putenv_s changes the runtime's copy and the process's, which children inherit.
void SetVariable(const char* aName, const std::string& aValue) { _putenv_s(aName, aValue.c_str()); }
// The C runtime removes a variable that is set to an empty value.
void RemoveVariable(const char* aName) { _putenv_s(aName, ""); }

const char* const MissingFileReason = "(error 2)";
const bool FailureReportsOutput = false;

void MarkServiceInstalled(const std::string& aServiceName) {
  const TServiceHandle manager = OpenManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  // Started on demand only, which no test asks for.
  const TServiceHandle service(CreateServiceW(manager.get(), Wide(aServiceName).c_str(), Wide(aServiceName).c_str(),
                                              SERVICE_QUERY_STATUS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                              SERVICE_ERROR_IGNORE, L"C:\\windows\\system32\\rundll32.exe", nullptr,
                                              nullptr, nullptr, nullptr, nullptr));
  if (!service)
    throw std::runtime_error("cannot register service " + aServiceName + ": error " + std::to_string(GetLastError()));
}

void UnmarkServiceInstalled(const std::string& aServiceName) {
  const TServiceHandle manager = OpenManager(SC_MANAGER_CONNECT);
  // A service that cannot be opened, for example because it was never marked, is passed over
  // silently.
  if (const TServiceHandle service(OpenServiceW(manager.get(), Wide(aServiceName).c_str(), DELETE)); service)
    DeleteService(service.get());
}
