// A stand-in for the host's service on the real service application
// object: the host's service names and instance switch, events the test can
// hold in their pending states, and a journal of what ran on which thread.
//   test-service [/name X] [/journal PATH] [/hold EVENT,...] [/failstart]
//                [/failcontinue]
// A held event (start, pause, continue, stop) waits until the test sets the
// event object "Global\<service name>.<event>", for 60 s at most.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "contracts/Service.Contract.h"
#include "framework/Errors.h"
#include "framework/Platform.Win32.h"
#include "platform/service/Service.Addon.h"

namespace {

struct THandleClose {
  void operator()(HANDLE aHandle) const noexcept { CloseHandle(aHandle); }
};

class TTestService;
TTestService* TestServiceInstance = nullptr;

class TTestService final : public TServiceModule {
 public:
  TTestService() : TServiceModule("AppServerService", "Test Service") {
    TMultiServiceInstance::New(*this, "VarnAppServer_%s", "Test Service (%s)");
    OnStart = [this](TServiceModule&, bool&) {
      Happen("start");
      if (ProcessCommandLine().HasSwitch("failstart")) {
        throw EAppServerError("Cannot listen on port 80: taken by another service");
      }
    };
    OnPause = [this](TServiceModule&, bool&) { Happen("pause"); };
    OnContinue = [this](TServiceModule&, bool&) {
      Happen("continue");
      if (ProcessCommandLine().HasSwitch("failcontinue")) {
        throw EAppServerError("Cannot listen on port 80: taken by another service");
      }
    };
    OnStop = [this](TServiceModule&, bool&) { Happen("stop"); };
  }
  TControlHandler GetServiceController() override {
    TestServiceInstance = this;
    return [](std::uint32_t aCode) { TestServiceInstance->Controller(aCode); };
  }

 private:
  void Happen(const std::string& aEvent) const {
    const std::string held = ProcessCommandLine().SwitchValue("hold").value_or("");
    if (("," + held + ",").find("," + aEvent + ",") != std::string::npos) {
      const std::unique_ptr<void, THandleClose> release(
          OpenEventW(SYNCHRONIZE, FALSE, WideText("Global\\" + GetName() + "." + aEvent).c_str()));
      if (release) WaitForSingleObject(release.get(), 60000);
    }
    if (const auto journal = ProcessCommandLine().SwitchValue("journal")) {
      std::ofstream(std::filesystem::path(WideText(*journal)), std::ios::app)
          << aEvent << " " << GetCurrentThreadId() << std::endl;
    }
  }
};

constexpr TComponentClass TestServiceClass = ComponentClassOf<TTestService>("TTestService");

}  // namespace

int main() {
  try {
    IServiceApplication& application = ServiceApplication();
    application.Initialize();
    application.CreateForm(&TestServiceClass);
    application.Run();
  } catch (const std::exception& error) {
    std::cerr << "test-service: " << error.what() << std::endl;
    return 1;
  }
  return 0;
}
