// The service application object under the real service control manager
// (Wine's in this build), through a stand-in service: the controls it
// accepts, the states it reports while they run, a failed start, and what it
// says when the manager did not start it.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/Errors.h"
#include "platform/service/Service.Application.Win32.h"
#include "platform/service/Service.Control.Manager.Win32.h"
#include "tests/platform/service/support/Service.Controller.Win32.h"
#include "tests/support/Expect.Raises.h"
#include "tests/support/Http.Test.Client.h"

namespace {

// The mask is compared for equality once the service runs and again when a failed continue leaves
// it paused, so accepting one more control in either state also needs a change here.
constexpr DWORD ServingControls = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;

// Each control is sent only after the previous one has settled. The service's own record of events
// and threads is then compared once, after the stop, so an event run twice or out of order fails
// there.
TEST(ServiceApplicationWin32Test, ControlsRunOneAtATimeOnTheServiceThread) {
  const TInstalledTestService service;
  const TServiceController& controller = service.Controller();
  controller.Start();
  ASSERT_TRUE(controller.WaitForState(SERVICE_RUNNING)) << ServiceStateName(controller.Query().dwCurrentState);
  EXPECT_EQ(controller.Query().dwControlsAccepted, ServingControls);
  EXPECT_TRUE(IsServiceRunning(service.Name()));

  struct TStep {
    DWORD Control;
    DWORD Settled;
    // What IsServiceRunning must answer once the state has settled: a paused service counts as not
    // running, although it still answers controls.
    bool Running;
  } steps[] = {
      {SERVICE_CONTROL_PAUSE, SERVICE_PAUSED, false},
      {SERVICE_CONTROL_CONTINUE, SERVICE_RUNNING, true},
      {SERVICE_CONTROL_STOP, SERVICE_STOPPED, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(ServiceStateName(step.Settled));
    controller.Control(step.Control);
    ASSERT_TRUE(controller.WaitForState(step.Settled)) << ServiceStateName(controller.Query().dwCurrentState);
    EXPECT_EQ(IsServiceRunning(service.Name()), step.Running);
  }
  EXPECT_EQ(controller.Query().dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(service.Events(), (std::vector<std::string>{"start", "pause", "continue", "stop"}));
  // The set drops duplicates, so four events on one thread leave one entry. A second thread would
  // make it two, and an empty record would make it zero, which fails as well.
  const std::vector<std::string> threads = service.Threads();
  EXPECT_EQ(std::set<std::string>(threads.begin(), threads.end()).size(), 1u) << "one service thread for all events";
}

// All four events are held, so each transition stays in its pending state until Release names that
// event. Without the hold, a quick event could settle before its pending state was seen.
TEST(ServiceApplicationWin32Test, PendingStatesCarryProgressAndCountAsNotRunning) {
  const TInstalledTestService service(std::nullopt, {"/hold", "start,pause,continue,stop"});
  const TServiceController& controller = service.Controller();
  struct TStep {
    const char* Event;
    DWORD Control;  // 0: start
    DWORD Pending;
    // True for the start row alone: a service that is still starting already counts as running,
    // while one that is pausing, continuing or stopping does not.
    bool RunningWhilePending;
    DWORD Settled;
  } steps[] = {
      {"start", 0, SERVICE_START_PENDING, true, SERVICE_RUNNING},
      {"pause", SERVICE_CONTROL_PAUSE, SERVICE_PAUSE_PENDING, false, SERVICE_PAUSED},
      {"continue", SERVICE_CONTROL_CONTINUE, SERVICE_CONTINUE_PENDING, false, SERVICE_RUNNING},
      {"stop", SERVICE_CONTROL_STOP, SERVICE_STOP_PENDING, false, SERVICE_STOPPED},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.Event);
    if (step.Control == 0) {
      controller.Start();
    } else {
      // The manager's answer already shows the pending state, as sc would.
      EXPECT_EQ(ServiceStateName(controller.Control(step.Control).dwCurrentState), ServiceStateName(step.Pending));
    }
    ASSERT_TRUE(controller.WaitForState(step.Pending)) << ServiceStateName(controller.Query().dwCurrentState);
    // The service's own report, once its event runs, not the manager's guess.
    ASSERT_TRUE(WaitFor([&] { return controller.Query().dwCheckPoint >= 1; }));
    // One snapshot serves both checks below, so the wait hint and the accepted controls come from
    // the same report.
    const SERVICE_STATUS pending = controller.Query();
    // The hint is in milliseconds, so the service asks for at least ten seconds.
    EXPECT_GE(pending.dwWaitHint, 10000u) << "longer than a stop's grace";
    // With no controls accepted, the manager turns away a further stop, pause or continue while
    // this event is still running.
    EXPECT_EQ(pending.dwControlsAccepted, 0u);
    EXPECT_EQ(IsServiceRunning(service.Name()), step.RunningWhilePending);
    // The release has to follow the checks on the pending state, which may be gone at any moment
    // after it.
    service.Release(step.Event);
    ASSERT_TRUE(controller.WaitForState(step.Settled)) << ServiceStateName(controller.Query().dwCurrentState);
    // A settled state reports checkpoint 0. The next round depends on this too, since its wait for
    // a checkpoint of at least 1 would otherwise be met by a leftover value.
    EXPECT_EQ(controller.Query().dwCheckPoint, 0u);
  }
  EXPECT_EQ(service.Events(), (std::vector<std::string>{"start", "pause", "continue", "stop"}));
}

TEST(ServiceApplicationWin32Test, AFailedStartStopsWithAServiceSpecificExitCode) {
  const TInstalledTestService service(std::nullopt, {"/failstart"});
  // The service reports its failure and its process ends at once; Wine's
  // service manager may see the process end before the report and answer
  // the start with a request timeout (1053). The state it ends in says what
  // happened either way.
  try {
    service.Controller().Start();
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("(error 1053)"), std::string::npos) << error.what();
  }
  ASSERT_TRUE(service.Controller().WaitForState(SERVICE_STOPPED));
  const SERVICE_STATUS status = service.Controller().Query();
  // This code tells the reader of the status that the real reason is in dwServiceSpecificExitCode,
  // which the next check reads.
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(status.dwServiceSpecificExitCode, 1u);
  // No stop event follows a start that failed: the service gets no call to undo what its start
  // left behind.
  EXPECT_EQ(service.Events(), std::vector<std::string>{"start"});
}

TEST(ServiceApplicationWin32Test, AFailedContinueStaysPausedAndStopStillWorks) {
  const TInstalledTestService service(std::nullopt, {"/failcontinue"});
  const TServiceController& controller = service.Controller();
  controller.Start();
  ASSERT_TRUE(controller.WaitForState(SERVICE_RUNNING));
  controller.Control(SERVICE_CONTROL_PAUSE);
  ASSERT_TRUE(controller.WaitForState(SERVICE_PAUSED));
  controller.Control(SERVICE_CONTROL_CONTINUE);
  // The service is already paused when the continue is sent, so waiting for the paused state alone
  // could succeed before the continue had run. The third event, after start and pause, proves that
  // it was tried.
  ASSERT_TRUE(WaitFor([&] { return service.Events().size() == 3; }));
  ASSERT_TRUE(controller.WaitForState(SERVICE_PAUSED)) << "reported paused again";
  EXPECT_EQ(controller.Query().dwControlsAccepted, ServingControls);
  controller.Control(SERVICE_CONTROL_STOP);
  ASSERT_TRUE(controller.WaitForState(SERVICE_STOPPED));
  EXPECT_EQ(service.Events(), (std::vector<std::string>{"start", "pause", "continue", "stop"}));
}

// A module with a fixed name and no control handler. That is enough here, because the tests that
// use it never have the manager start it.
class TPlainModule final : public TServiceModule {
 public:
  TPlainModule() : TServiceModule("PlainService", "Plain Service") {}
  TControlHandler GetServiceController() override { return nullptr; }
};

constexpr TComponentClass PlainModuleClass = ComponentClassOf<TPlainModule>("TPlainModule");
constexpr TComponentClass NotAModuleClass = ComponentClassOf<TComponent>("TComponent");

// An empty command line asks for neither installing nor a console, so Run tries to connect to the
// service control manager and has to fail with advice to the user.
TEST(ServiceApplicationWin32Test, WithoutTheManagerItSaysHowToRunTheHost) {
  TServiceApplication_Win32 application{TCommandLine()};
  EXPECT_FALSE(application.GetInstalling());
  application.CreateForm(&PlainModuleClass);
  const auto started = std::chrono::steady_clock::now();
  ExpectRaises<EAppServerError>([&] { application.Run(); },
                                {"Service \"PlainService\" was not started by the service control manager",
                                 "(error 1063)", "run it with /a for the service manager window, or /console"});
  // The failure must also come promptly: a Run that waited for a manager that never calls would be
  // caught here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

// The order of the steps matters: the refused class must leave the application without a module,
// so that Run finds nothing to run and the first real module is still accepted. Only the second
// one is then refused.
TEST(ServiceApplicationWin32Test, RefusesWhatIsNoServiceModule) {
  TServiceApplication_Win32 application{TCommandLine({"/console"})};
  EXPECT_THROW(application.CreateForm(&NotAModuleClass), EAppServerError);
  EXPECT_THROW(application.Run(), EAppServerError) << "nothing to run";
  application.CreateForm(&PlainModuleClass);
  EXPECT_THROW(application.CreateForm(&PlainModuleClass), EAppServerError) << "one module only";
}

TEST(ServiceApplicationWin32Test, InstallAndUninstallSwitchesActOnTheModulesService) {
  // Install comes first, so that the uninstall has something to remove and leaves the manager as
  // it was. The two spellings also show that a slash or a dash and either letter case are
  // accepted.
  for (const char* step : {"/install", "-UNINSTALL"}) {
    SCOPED_TRACE(step);
    TServiceApplication_Win32 application{TCommandLine({step})};
    // Uninstalling counts as installing too, and the answer is known before a module is created.
    EXPECT_TRUE(application.GetInstalling());
    application.CreateForm(&PlainModuleClass);
    application.Run();
    EXPECT_EQ(ServiceInstalled("PlainService"), std::string(step) == "/install");
  }
}

}  // namespace
