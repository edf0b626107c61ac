// The run-mode decision against the real service control manager (Wine's
// in this build), with a stand-in service under the host's service names.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "application/Application.Factory.Native.h"
#include "tests/platform/service/support/Service.Controller.Win32.h"

namespace {

constexpr TComponentClass WindowClass{"TfmAppServerServiceManager", nullptr};
constexpr TComponentClass ServiceClass{"TAppServerService", nullptr};

enum TChoice { Window, Service };

struct TCase {
  std::vector<std::string> Parameters;
  TChoice Expected;
};

// Builds a new dual application for each case, so each decision is made against the service's
// state at that moment. The situation and the joined parameters form the trace, as in "running:
// /name Blue".
void ExpectChoices(const char* aSituation, const std::vector<TCase>& aCases) {
  for (const auto& testCase : aCases) {
    std::string parameters;
    for (const auto& parameter : testCase.Parameters) parameters += " " + parameter;
    SCOPED_TRACE(std::string(aSituation) + ":" + parameters);
    const TApplication_Dual_Form_Service dual(std::make_shared<TApplication_Form>(&WindowClass),
                                              std::make_shared<TApplication_WinService>(&ServiceClass),
                                              TCommandLine(testCase.Parameters));
    EXPECT_EQ(dual.GetInstanceClass(), testCase.Expected == Window ? &WindowClass : &ServiceClass);
  }
}

TEST(RunModeServiceManagerTest, DecisionFollowsTheStateOfTheNamedService) {
  ExpectChoices("nothing installed", {{{}, Window},
                                      {{"/install"}, Service},
                                      {{"/uninstall"}, Service},
                                      {{"/name", "Blue"}, Window}});
  {
    // The "/hold stop" parameters go with the last check of this block, which needs the service to
    // linger in the stop-pending state.
    const TInstalledTestService service(std::nullopt, {"/hold", "stop"});
    const TServiceController& controller = service.Controller();
    ExpectChoices("installed, stopped", {{{}, Window}});
    controller.Start();
    // A start request can return before the service is running, so the state is awaited. The
    // assertion ends the test on a timeout, since the cases below would otherwise be judged
    // against the wrong state.
    ASSERT_TRUE(controller.WaitForState(SERVICE_RUNNING));
    // The running service has the default name, so asking for "Blue" still opens the window, while
    // "/a" and "/install" decide whatever the state.
    ExpectChoices("running", {{{}, Service}, {{"/name", "Blue"}, Window}, {{"/a"}, Window}, {{"/install"}, Service}});
    controller.Control(SERVICE_CONTROL_PAUSE);
    ASSERT_TRUE(controller.WaitForState(SERVICE_PAUSED));
    // A paused service does not count as running, nor does one that is stopping, although its
    // process may still exist.
    ExpectChoices("paused", {{{}, Window}});
    controller.Control(SERVICE_CONTROL_STOP);
    ASSERT_TRUE(controller.WaitForState(SERVICE_STOP_PENDING));
    ExpectChoices("stopping", {{{}, Window}});
  }
  // The first service object has gone out of scope by now. With "Blue" alone running, both
  // spellings of the name switch choose the service and the empty command line chooses the window.
  const TInstalledTestService blue("Blue");
  blue.Controller().Start();
  ASSERT_TRUE(blue.Controller().WaitForState(SERVICE_RUNNING));
  ExpectChoices("VarnAppServer_Blue running", {{{"/name:Blue"}, Service}, {{"/name", "Blue"}, Service}, {{}, Window}});
}

}  // namespace
