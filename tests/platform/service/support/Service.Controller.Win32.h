// Drives a service through the real service control manager for tests:
// start it, send it the controls that Wine's sc lacks (pause, continue),
// read its status and configuration, and wait for a state with a deadline.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/service/Service.Control.Manager.Win32.h"
#include "tests/support/Child.Process.h"

class TServiceController {
 public:
  // Opens the installed service aServiceName. Raises EAppServerError.
  explicit TServiceController(const std::string& aServiceName);

  // Each raises std::runtime_error with the system's reason.
  void Start() const;
  // Sends SERVICE_CONTROL_STOP, _PAUSE or _CONTINUE; returns the status the
  // manager answered with, as sc prints it.
  SERVICE_STATUS Control(DWORD aControl) const;
  SERVICE_STATUS Query() const;
  // The binary path, start type, service type and account.
  std::string Configuration() const;

  // Polls until the service is in aState; false at the deadline.
  bool WaitForState(DWORD aState, std::chrono::milliseconds aDeadline = std::chrono::seconds(20)) const;

 private:
  std::string FServiceName;
  TServiceHandle FManager;
  TServiceHandle FService;
};

// test-service.exe beside the host, as an absolute Windows path.
extern const std::filesystem::path TestServiceExecutable;

// A state's name, for messages and the controller program.
std::string ServiceStateName(DWORD aState);

// True while the manager knows a service of that name.
bool ServiceInstalled(const std::string& aServiceName);

// test-service.exe installed for the length of a test under the
// host's names ("AppServerService", or "VarnAppServer_<instance>"), with
// aSwitches on its command line and a journal of its events. Removed, and
// first stopped with every held event released, when the object goes.
class TInstalledTestService {
 public:
  explicit TInstalledTestService(const std::optional<std::string>& aInstance = std::nullopt,
                                 const std::vector<std::string>& aSwitches = {});
  ~TInstalledTestService();
  TInstalledTestService(const TInstalledTestService&) = delete;
  TInstalledTestService& operator=(const TInstalledTestService&) = delete;

  const std::string& Name() const { return FName; }
  const TServiceController& Controller() const { return *FController; }
  // Lets one held event ("start", "pause", "continue", "stop") go on.
  void Release(const std::string& aEvent) const;
  // The events the service ran, in order, and the threads they ran on.
  std::vector<std::string> Events() const;
  std::vector<std::string> Threads() const;

 private:
  struct THandleClose {
    void operator()(HANDLE aHandle) const noexcept { CloseHandle(aHandle); }
  };
  std::vector<std::pair<std::string, std::string>> Journal() const;

  std::string FName;
  TScratchDirectory FDirectory;
  std::vector<std::pair<std::string, std::unique_ptr<void, THandleClose>>> FReleases;
  std::unique_ptr<TServiceController> FController;
};
