// The service control manager of Windows: its handles, closed on every
// path; the state of a service; and installing and uninstalling a service
// that runs the host in a process of its own, started on demand.
#pragma once

#include <windows.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

struct TServiceHandleClose {
  void operator()(SC_HANDLE aHandle) const noexcept { CloseServiceHandle(aHandle); }
};
// A handle of the manager or of one service; empty when the open failed.
using TServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, TServiceHandleClose>;

// The local service control manager opened with aAccess. Raises
// EAppServerError with the system's reason; aAction says what it was for.
TServiceHandle OpenServiceManager(DWORD aAccess, const std::string& aAction);
// The service aServiceName opened with aAccess. Raises EAppServerError with
// the system's reason: "Service "X" is not installed" when there is none,
// else "Cannot <aVerb> service "X": ...".
TServiceHandle OpenNamedService(SC_HANDLE aManager, const std::string& aServiceName, DWORD aAccess,
                                const std::string& aVerb);

// The current state of the service (SERVICE_RUNNING, ...), none when any
// step fails: no manager, no such service, no access, the query refused.
std::optional<DWORD> ServiceState(const std::string& aServiceName);

struct TServiceRegistration {
  std::string ServiceName;
  std::string DisplayName;
  std::filesystem::path Executable;  // absolute
  std::vector<std::string> Parameters;
};

// The binary path the manager starts: the executable quoted, then each
// parameter, quoted when it holds white space. Raises EAppServerError for a
// relative executable, or for a parameter that is empty or holds a quote or
// a control character.
std::wstring ServiceBinaryPath(const TServiceRegistration& aRegistration);

// The account installed services run as: the local service account, which
// may listen on port 80 and has few other rights.
inline constexpr wchar_t ServiceAccount[] = L"NT AUTHORITY\\LocalService";

// Creates the service: its own process, demand start, ServiceAccount.
// Returns what was done, for the user. Raises EAppServerError when it is
// already installed, access is denied, or the manager refuses.
std::string InstallService(const TServiceRegistration& aRegistration);
// Deletes the service; one still running goes once it stops. Returns what
// was done. Raises EAppServerError when it is not installed, access is
// denied, or the manager refuses.
std::string UninstallService(const std::string& aServiceName);
