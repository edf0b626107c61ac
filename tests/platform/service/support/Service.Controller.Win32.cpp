#include "tests/platform/service/support/Service.Controller.Win32.h"

#include <stdexcept>
#include <thread>
#include <vector>

#include "framework/Platform.Win32.h"

namespace {

constexpr DWORD ControllerAccess = SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS |
                                   SERVICE_QUERY_CONFIG | SERVICE_INTERROGATE;

struct TStateName {
  DWORD State;
  const char* Name;
};

constexpr TStateName StateNames[] = {
    {SERVICE_STOPPED, "STOPPED"},          {SERVICE_START_PENDING, "START_PENDING"},
    {SERVICE_STOP_PENDING, "STOP_PENDING"}, {SERVICE_RUNNING, "RUNNING"},
    {SERVICE_CONTINUE_PENDING, "CONTINUE_PENDING"}, {SERVICE_PAUSE_PENDING, "PAUSE_PENDING"},
    {SERVICE_PAUSED, "PAUSED"},
};

}  // namespace

std::string ServiceStateName(DWORD aState) {
  for (const auto& name : StateNames) {
    if (name.State == aState) return name.Name;
  }
  return "state " + std::to_string(aState);
}

TServiceController::TServiceController(const std::string& aServiceName)
    : FServiceName(aServiceName),
      FManager(OpenServiceManager(SC_MANAGER_CONNECT, "control service \"" + aServiceName + "\"")),
      FService(OpenNamedService(FManager.get(), aServiceName, ControllerAccess, "control")) {}

void TServiceController::Start() const {
  if (!StartServiceW(FService.get(), 0, nullptr)) {
    throw std::runtime_error("Cannot start " + FServiceName + ": " + SystemErrorText(GetLastError()));
  }
}

void TServiceController::Control(DWORD aControl) const {
  SERVICE_STATUS status{};
  if (!ControlService(FService.get(), aControl, &status)) {
    throw std::runtime_error("Cannot send control " + std::to_string(aControl) + " to " + FServiceName + ": " +
                             SystemErrorText(GetLastError()));
  }
}

SERVICE_STATUS TServiceController::Query() const {
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(FService.get(), &status)) {
    throw std::runtime_error("Cannot query " + FServiceName + ": " + SystemErrorText(GetLastError()));
  }
  return status;
}

std::string TServiceController::Configuration() const {
  DWORD size = 0;
  QueryServiceConfigW(FService.get(), nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (size == 0 || !QueryServiceConfigW(FService.get(), config, size, &size)) {
    throw std::runtime_error("Cannot read the configuration of " + FServiceName + ": " +
                             SystemErrorText(GetLastError()));
  }
  return Utf8Text(config->lpBinaryPathName) + " | start " + std::to_string(config->dwStartType) + " | type " +
         std::to_string(config->dwServiceType) + " | " + Utf8Text(config->lpServiceStartName ? config->lpServiceStartName : L"");
}

bool TServiceController::WaitForState(DWORD aState, std::chrono::milliseconds aDeadline) const {
  const auto end = std::chrono::steady_clock::now() + aDeadline;
  for (;;) {
    if (Query().dwCurrentState == aState) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool ServiceInstalled(const std::string& aServiceName) {
  const TServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  const TServiceHandle service(
      manager ? OpenServiceW(manager.get(), WideText(aServiceName).c_str(), SERVICE_QUERY_STATUS) : nullptr);
  return service != nullptr;
}
