// Drives a service through the real service control manager for tests:
// start it, send it the controls that Wine's sc lacks (pause, continue),
// read its status and configuration, and wait for a state with a deadline.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>

#include "platform/service/Service.Control.Manager.Win32.h"

class TServiceController {
 public:
  // Opens the installed service aServiceName. Raises EAppServerError.
  explicit TServiceController(const std::string& aServiceName);

  // Each raises std::runtime_error with the system's reason.
  void Start() const;
  // Sends SERVICE_CONTROL_STOP, _PAUSE or _CONTINUE.
  void Control(DWORD aControl) const;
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

// A state's name, for messages and the controller program.
std::string ServiceStateName(DWORD aState);

// True while the manager knows a service of that name.
bool ServiceInstalled(const std::string& aServiceName);
