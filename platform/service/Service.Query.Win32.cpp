// Whether a service is installed, under the service control manager: it
// opens the service by name.
#include "contracts/Service.Contract.h"
#include "framework/Platform.Win32.h"
#include "platform/service/Service.Control.Manager.Win32.h"

bool IsServiceInstalled(const std::string& aServiceName) {
  const TServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return false;
  return TServiceHandle(OpenServiceW(manager.get(), WideText(aServiceName).c_str(), SERVICE_QUERY_STATUS)) != nullptr;
}
