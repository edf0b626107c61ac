#include "platform/service/Service.Control.Manager.Win32.h"

#include <algorithm>
#include <string_view>

#include "contracts/Service.Contract.h"
#include "framework/Errors.h"
#include "framework/Platform.Win32.h"
#include "platform/service/Service.Name.h"

namespace {

// The manager takes service names of up to 256 characters.
constexpr std::size_t MaximumServiceNameLength = 256;

// What the user can do about a refusal, by its error code.
std::string Remedy(DWORD aError) {
  // Each text brings its own leading punctuation because callers append it directly to the
  // system's reason; a code without advice adds nothing.
  switch (aError) {
    case ERROR_ACCESS_DENIED:
      return ". Installing and uninstalling services takes an administrator: run it elevated (the service "
             "manager window's buttons ask for it)";
    case ERROR_SERVICE_EXISTS:
      return ". Uninstall it first";
    case ERROR_SERVICE_MARKED_FOR_DELETE:
      return ". It goes once it stops and every program that has it open (such as the Services console) lets go";
    default:
      return "";
  }
}

[[noreturn]] void RaiseRefusal(const std::string& aAction, const std::string& aServiceName, DWORD aError) {
  const std::string reason = SystemErrorText(aError, {aServiceName});
  switch (aError) {
    case ERROR_SERVICE_DOES_NOT_EXIST:
      throw EAppServerError("Service \"" + aServiceName + "\" is not installed: " + reason);
    case ERROR_SERVICE_EXISTS:
    case ERROR_DUPLICATE_SERVICE_NAME:
      throw EAppServerError("Service \"" + aServiceName + "\" is already installed: " + reason + Remedy(aError));
    default:
      throw EAppServerError("Cannot " + aAction + " service \"" + aServiceName + "\": " + reason + Remedy(aError));
  }
}

void RefuseUnplainName(const std::string& aServiceName) {
  // Runs before the name reaches the manager. It also keeps the "sc start" and "sc stop" hints
  // usable, which print the name without quotes.
  if (!IsPlainName(aServiceName, MaximumServiceNameLength)) {
    throw EAppServerError("Refusing service name \"" + aServiceName +
                          "\": a service name is made of letters, digits, \"_\" and \"-\" only");
  }
}

}  // namespace

TServiceHandle OpenServiceManager(DWORD aAccess, const std::string& aAction) {
  TServiceHandle manager(OpenSCManagerW(nullptr, nullptr, aAccess));
  if (!manager) {
    // Read before the message is built, since the calls that build it could overwrite the thread's
    // last error.
    const DWORD error = GetLastError();
    throw EAppServerError("Cannot " + aAction + ": the service control manager refused the connection: " +
                          SystemErrorText(error) + Remedy(error));
  }
  return manager;
}

TServiceHandle OpenNamedService(SC_HANDLE aManager, const std::string& aServiceName, DWORD aAccess,
                                const std::string& aVerb) {
  TServiceHandle service(OpenServiceW(aManager, WideText(aServiceName).c_str(), aAccess));
  if (!service) RaiseRefusal(aVerb, aServiceName, GetLastError());
  return service;
}

namespace {

std::optional<SERVICE_STATUS_PROCESS> ServiceStatus(const std::string& aServiceName) {
  const TServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return std::nullopt;
  const TServiceHandle service(OpenServiceW(manager.get(), WideText(aServiceName).c_str(), SERVICE_QUERY_STATUS));
  if (!service) return std::nullopt;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                            &needed)) {
    return std::nullopt;
  }
  return status;
}

}  // namespace

std::optional<DWORD> ServiceState(const std::string& aServiceName) {
  const std::optional<SERVICE_STATUS_PROCESS> status = ServiceStatus(aServiceName);
  if (!status) return std::nullopt;
  return status->dwCurrentState;
}

bool IsServiceProcess(const std::string& aServiceName) {
  const std::optional<SERVICE_STATUS_PROCESS> status = ServiceStatus(aServiceName);
  return status && status->dwCurrentState != SERVICE_STOPPED && status->dwProcessId == GetCurrentProcessId();
}

bool IsServiceRunning(const std::string& aServiceName) {
  const std::optional<DWORD> state = ServiceState(aServiceName);
  // An empty optional equals neither state, so a service that cannot be queried counts as not
  // running. So does one that is paused or stopping.
  return state == SERVICE_RUNNING || state == SERVICE_START_PENDING;
}

std::wstring ServiceBinaryPath(const TServiceRegistration& aRegistration) {
  if (!aRegistration.Executable.is_absolute()) {
    throw EAppServerError("Cannot install service \"" + aRegistration.ServiceName + "\": the executable path \"" +
                          Utf8Text(aRegistration.Executable.native()) + "\" is not absolute");
  }
  // A Windows path holds no quote, so quoting it needs no escapes.
  std::wstring path = L"\"" + aRegistration.Executable.native() + L"\"";
  for (const auto& parameter : aRegistration.Parameters) {
    // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 character would be
    // negative there, hence below 0x20, and the parameter would be refused.
    const bool unwritable = parameter.empty() || std::any_of(parameter.begin(), parameter.end(), [](char aChar) {
                              return aChar == '"' || static_cast<unsigned char>(aChar) < 0x20;
                            });
    if (unwritable) {
      throw EAppServerError("Cannot install service \"" + aRegistration.ServiceName + "\" with the parameter \"" +
                            parameter + "\": a parameter may hold no quote or control character, and not be empty");
    }
    // A path with white space ("C:\Program Files\...") is quoted; the
    // command line's reader takes backslashes before a quote as escapes, so
    // trailing ones are doubled.
    const std::wstring wide = WideText(parameter);
    // Looking for a space is enough here, because tabs and line breaks lie below 0x20 and were
    // refused above.
    if (wide.find(L' ') == std::wstring::npos) {
      path += L" " + wide;
    } else {
      const std::size_t trailing = wide.size() - 1 - wide.find_last_not_of(L'\\');
      path += L" \"" + wide + std::wstring(trailing, L'\\') + L"\"";
    }
  }
  return path;
}

std::string InstallService(const TServiceRegistration& aRegistration) {
  RefuseUnplainName(aRegistration.ServiceName);
  // Composed before the manager is opened, so a bad path or parameter is reported whatever rights
  // the user has.
  const std::wstring binaryPath = ServiceBinaryPath(aRegistration);
  const TServiceHandle manager = OpenServiceManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE,
                                                    "install service \"" + aRegistration.ServiceName + "\"");
  // The local service account has no password: an empty one, not none.
  const TServiceHandle service(CreateServiceW(
      manager.get(), WideText(aRegistration.ServiceName).c_str(), WideText(aRegistration.DisplayName).c_str(),
      SERVICE_QUERY_STATUS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
      binaryPath.c_str(), nullptr, nullptr, nullptr, ServiceAccount, L""));
  // The handle only tells success from failure. It closes on return, and the service stays
  // registered.
  if (!service) RaiseRefusal("install", aRegistration.ServiceName, GetLastError());
  return "Installed service \"" + aRegistration.ServiceName + "\" (" + aRegistration.DisplayName + ") to run " +
         Utf8Text(binaryPath) + " as " + Utf8Text(ServiceAccount) +
         ", started on demand; start it with: sc start " + aRegistration.ServiceName;
}

std::string UninstallService(const std::string& aServiceName) {
  RefuseUnplainName(aServiceName);
  const TServiceHandle manager =
      OpenServiceManager(SC_MANAGER_CONNECT, "uninstall service \"" + aServiceName + "\"");
  // DELETE is for DeleteService, SERVICE_QUERY_STATUS for the question whether it still runs.
  const TServiceHandle service =
      OpenNamedService(manager.get(), aServiceName, DELETE | SERVICE_QUERY_STATUS, "uninstall");
  SERVICE_STATUS status{};
  // Any state but SERVICE_STOPPED counts as running, paused included. A failed query counts as
  // stopped, which costs the user only the hint and does not hold up the removal.
  const bool stillRunning = QueryServiceStatus(service.get(), &status) && status.dwCurrentState != SERVICE_STOPPED;
  // The manager only marks the service for deletion; the entry goes once the service has stopped
  // and the open handles to it are closed.
  if (!DeleteService(service.get())) RaiseRefusal("uninstall", aServiceName, GetLastError());
  const std::string removed = "Removed service \"" + aServiceName + "\"";
  return stillRunning ? removed + "; it still runs and goes once stopped: sc stop " + aServiceName : removed;
}
