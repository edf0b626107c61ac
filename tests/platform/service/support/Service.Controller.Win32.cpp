/*
 * Controls services through the Windows service manager and installs the test service for the life
 * of an object. TServiceController keeps the manager and service handles open and turns failed
 * calls into exceptions. TInstalledTestService creates the release events, installs the executable
 * and then opens a controller on it; its destructor releases, stops, closes and uninstalls in that
 * order. The service process reports back through a journal file, which is read afresh on each
 * request.
 */
#include "tests/platform/service/support/Service.Controller.Win32.h"

#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "framework/Platform.Win32.h"

namespace {

// Each method needs its right here, such as SERVICE_QUERY_CONFIG for Configuration; a control
// without its right is refused when sent, not when the service is opened.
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

// Resolved once at start-up, so a later change of working directory does not move it.
// make_preferred turns forward slashes into backslashes.
const std::filesystem::path TestServiceExecutable =
    std::filesystem::absolute(APPSERVER_TEST_SERVICE).make_preferred();

std::string ServiceStateName(DWORD aState) {
  for (const auto& name : StateNames) {
    if (name.State == aState) return name.Name;
  }
  // An unlisted value still gives readable text: 9 becomes "state 9".
  return "state " + std::to_string(aState);
}

// FManager is declared before FService, so it is open when the service is looked up and is closed
// after it.
TServiceController::TServiceController(const std::string& aServiceName)
    : FServiceName(aServiceName),
      FManager(OpenServiceManager(SC_MANAGER_CONNECT, "control service \"" + aServiceName + "\"")),
      FService(OpenNamedService(FManager.get(), aServiceName, ControllerAccess, "control")) {}

// Returns once the manager has accepted the start, often while the service is still START_PENDING;
// use WaitForState to see it running.
void TServiceController::Start() const {
  if (!StartServiceW(FService.get(), 0, nullptr)) {
    throw std::runtime_error("Cannot start " + FServiceName + ": " + SystemErrorText(GetLastError()));
  }
}

SERVICE_STATUS TServiceController::Control(DWORD aControl) const {
  SERVICE_STATUS status{};
  if (!ControlService(FService.get(), aControl, &status)) {
    throw std::runtime_error("Cannot send control " + std::to_string(aControl) + " to " + FServiceName + ": " +
                             SystemErrorText(GetLastError()));
  }
  return status;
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
  // This call is meant to fail: it only reports the size needed, which covers the structure and
  // the strings its pointers refer to. The buffer must therefore outlive every use of config.
  QueryServiceConfigW(FService.get(), nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (size == 0 || !QueryServiceConfigW(FService.get(), config, size, &size)) {
    throw std::runtime_error("Cannot read the configuration of " + FServiceName + ": " +
                             SystemErrorText(GetLastError()));
  }
  // Gives, for example, "C:\x.exe | start 3 | type 16 | LocalSystem" for a service started on
  // demand in its own process.
  return Utf8Text(config->lpBinaryPathName) + " | start " + std::to_string(config->dwStartType) + " | type " +
         std::to_string(config->dwServiceType) + " | " +
         Utf8Text(config->lpServiceStartName != nullptr ? config->lpServiceStartName : L"");
}

// Queries before checking the time, so even a zero deadline looks once. A state that lasts less
// than the 50 ms pause can be missed. A failed query raises instead of returning false.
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

namespace {

constexpr const char* HeldEvents[] = {"start", "pause", "continue", "stop"};

}  // namespace

TInstalledTestService::TInstalledTestService(const std::optional<std::string>& aInstance,
                                             const std::vector<std::string>& aSwitches)
    : FName(aInstance ? "VarnAppServer_" + *aInstance : "AppServerService") {
  // The events must exist before the service starts: it opens them by name and does not wait for
  // one it cannot open.
  for (const char* event : HeldEvents) {
    const std::wstring name = WideText("Global\\" + FName + "." + event);
    // Auto-reset and initially unset: one Release lets one wait pass, even if it comes before the
    // wait, but two releases before a wait count as one.
    FReleases.emplace_back(event,
                           std::unique_ptr<void, THandleClose>(CreateEventW(nullptr, FALSE, FALSE, name.c_str())));
    if (!FReleases.back().second) {
      throw std::runtime_error("Cannot create the event " + Utf8Text(name) + ": " + SystemErrorText(GetLastError()));
    }
  }
  std::vector<std::string> parameters;
  // The process builds its event names from its own service name, so it needs the instance to
  // arrive at FName.
  if (aInstance) parameters = {"/name", *aInstance};
  parameters.push_back("/journal");
  parameters.push_back(Utf8Text((FDirectory.Path() / "journal").native()));
  parameters.insert(parameters.end(), aSwitches.begin(), aSwitches.end());
  InstallService({FName, "Test Service", TestServiceExecutable, parameters});
  FController = std::make_unique<TServiceController>(FName);
}

TInstalledTestService::~TInstalledTestService() {
  try {
    // A handler still held could wait for 60 s, longer than the 20 s allowed for stopping below.
    for (const char* event : HeldEvents) Release(event);
    const DWORD state = FController->Query().dwCurrentState;
    // A stopped service refuses the control, and the exception would skip the uninstall.
    if (state != SERVICE_STOPPED && state != SERVICE_STOP_PENDING) FController->Control(SERVICE_CONTROL_STOP);
    FController->WaitForState(SERVICE_STOPPED);
    // Windows keeps a deleted service until its last handle is closed, so this one goes first.
    FController.reset();
    UninstallService(FName);
  } catch (const std::exception& error) {
    // An exception leaving a destructor would end the test program, so it is only printed.
    std::cerr << "Cannot remove the test service " << FName << ": " << error.what() << std::endl;
  }
}

// An event name not in HeldEvents does nothing.
void TInstalledTestService::Release(const std::string& aEvent) const {
  for (const auto& [event, handle] : FReleases) {
    if (event == aEvent) SetEvent(handle.get());
  }
}

// A line "start 1234" becomes {"start", "1234"}. The list is empty while no journal exists.
std::vector<std::pair<std::string, std::string>> TInstalledTestService::Journal() const {
  std::ifstream file(FDirectory.Path() / "journal");
  std::vector<std::pair<std::string, std::string>> entries;
  std::string event;
  std::string thread;
  while (file >> event >> thread) entries.emplace_back(event, thread);
  return entries;
}

// Events and Threads each read the file anew, so their indexes match only while the service writes
// nothing in between.
std::vector<std::string> TInstalledTestService::Events() const {
  std::vector<std::string> events;
  for (const auto& entry : Journal()) events.push_back(entry.first);
  return events;
}

std::vector<std::string> TInstalledTestService::Threads() const {
  std::vector<std::string> threads;
  for (const auto& entry : Journal()) threads.push_back(entry.second);
  return threads;
}
