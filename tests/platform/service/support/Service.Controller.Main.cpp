// service-controller <start|pause|continue|stop|query> <service>: what
// Wine's sc cannot do (pause, continue), for tests and for trying the host
// by hand. Prints the state it ends in; waits for it to settle.
#include <iostream>
#include <string>
#include <string_view>

#include "tests/platform/service/support/Service.Controller.Win32.h"

namespace {

struct TCommand {
  std::string_view Name;
  DWORD Control;  // 0: start, or only query
  DWORD Settled;  // the state to wait for; 0: none
};

constexpr TCommand Commands[] = {
    {"start", 0, SERVICE_RUNNING},
    {"pause", SERVICE_CONTROL_PAUSE, SERVICE_PAUSED},
    {"continue", SERVICE_CONTROL_CONTINUE, SERVICE_RUNNING},
    {"stop", SERVICE_CONTROL_STOP, SERVICE_STOPPED},
    {"query", 0, 0},
};

}  // namespace

int main(int aArgumentCount, char** aArguments) {
  if (aArgumentCount != 3) {
    std::cerr << "Usage: service-controller <start|pause|continue|stop|query> <service>" << std::endl;
    return 2;
  }
  const std::string_view verb = aArguments[1];
  for (const auto& command : Commands) {
    if (command.Name != verb) continue;
    try {
      const TServiceController service(aArguments[2]);
      if (command.Name == "start") service.Start();
      if (command.Control != 0) service.Control(command.Control);
      const bool settled = command.Settled == 0 || service.WaitForState(command.Settled);
      const SERVICE_STATUS status = service.Query();
      std::cout << aArguments[2] << ": " << ServiceStateName(status.dwCurrentState) << " (exit code "
                << status.dwWin32ExitCode << ", service-specific " << status.dwServiceSpecificExitCode << ")"
                << std::endl;
      return settled ? 0 : 1;
    } catch (const std::exception& error) {
      std::cerr << "service-controller: " << error.what() << std::endl;
      return 1;
    }
  }
  std::cerr << "service-controller: unknown command \"" << verb << "\"" << std::endl;
  return 2;
}
