/*
 * Runs the systemd service application inside the test process and checks how it turns signals
 * into service events. A module made for the tests writes each event into a shared journal, while
 * a socket owned by the test receives what the application would tell systemd. Run blocks, so it
 * gets a thread of its own; the test thread sends signals to its own process and waits for a
 * notification or a journal entry before it goes on. The remaining tests cover refused module
 * classes and the install switches, which act on a scratch directory.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "framework/Errors.h"
#include "framework/Platform.h"
#include "platform/service/Service.Application.Systemd.h"
#include "tests/support/Child.Process.h"
#include "tests/platform/service/support/Notify.Socket.h"
#include "tests/support/Expect.Raises.h"
#include "tests/support/Http.Test.Client.h"

namespace {

// What the test module saw, in order.
struct TJournal {
  // Guards Events, which Run's side appends to while the test thread polls. The tests set the two
  // flags before Run's thread starts, so the handlers read them without the lock.
  std::mutex Lock;
  std::vector<std::string> Events;
  bool FailStart = false;
  bool FailContinue = false;

  void Add(std::string aEvent) {
    std::lock_guard lock(Lock);
    Events.push_back(std::move(aEvent));
  }
  // Returns a copy, so that callers compare it without holding the lock.
  std::vector<std::string> Get() {
    std::lock_guard lock(Lock);
    return Events;
  }
} Journal;

class TJournalModule;
TJournalModule* JournalInstance = nullptr;

class TJournalModule final : public TServiceModule {
 public:
  TJournalModule() : TServiceModule("JournalService", "Journal Service") {
    // The event is recorded before the throw, so a failed start still shows up in the journal;
    // OnContinue does the same, and a test waits for that entry.
    OnStart = [](TServiceModule&, bool&) {
      Journal.Add("start");
      if (Journal.FailStart) throw EAppServerError("Cannot listen on port 80: Address already in use");
    };
    OnStop = [](TServiceModule&, bool&) { Journal.Add("stop"); };
    OnDrain = [](TServiceModule&, bool&) { Journal.Add("drain"); };
    OnPause = [](TServiceModule&, bool&) { Journal.Add("pause"); };
    OnContinue = [](TServiceModule&, bool&) {
      Journal.Add("continue");
      if (Journal.FailContinue) throw EAppServerError("port taken");
    };
  }
  ~TJournalModule() override { Journal.Add("freed"); }
  TControlHandler GetServiceController() override {
    // The handler returned below captures nothing and reaches the module through this pointer,
    // which therefore has to be set first and serves one module at a time.
    JournalInstance = this;
    return [](std::uint32_t aCode) { JournalInstance->Controller(aCode); };
  }
};

constexpr TComponentClass JournalModuleClass = ComponentClassOf<TJournalModule>("TJournalModule");
constexpr TComponentClass NotAModuleClass = ComponentClassOf<TComponent>("TComponent");

// Points sd_notify of this process at a socket of the test's own.
class TNotifyHere {
 public:
  // FSocket is a member and so exists before this body runs; its path replaces any NOTIFY_SOCKET
  // the test program was started with.
  TNotifyHere() { setenv("NOTIFY_SOCKET", FSocket.GetPath().c_str(), 1); }
  ~TNotifyHere() { unsetenv("NOTIFY_SOCKET"); }
  std::string Next() const { return FSocket.Next(); }

 private:
  TNotifySocket FSocket;
};

class ServiceApplicationTest : public ::testing::Test {
 protected:
  // Tests that run several applications in a loop also call this themselves, so that each case
  // starts with an empty journal and no planned failure.
  void SetUp() override {
    std::lock_guard lock(Journal.Lock);
    Journal.Events.clear();
    Journal.FailStart = false;
    Journal.FailContinue = false;
  }

  // Initialize blocks the control signals on this thread before Run's
  // thread starts, so every thread of the test leaves them to Run.
  std::future<void> RunInBackground(TServiceApplication_Systemd& aApplication) {
    aApplication.Initialize();
    aApplication.CreateForm(&JournalModuleClass);
    // An exception from Run is kept in the future and raised again by get(). The application is
    // captured by reference and has to outlive the future, whose destructor waits for Run to end.
    return std::async(std::launch::async, [&aApplication] { aApplication.Run(); });
  }

  // aCount includes the start: 2 means the start and one event after it.
  bool WaitForEvents(std::size_t aCount) {
    return WaitFor([&] { return Journal.Get().size() >= aCount; });
  }

  // Declared before FApplication, whose initializer uses its path.
  TScratchDirectory FUnitDirectory;
  TServiceApplication_Systemd FApplication{TCommandLine({"/console"}),
                                           TServiceInstaller_Systemd(FUnitDirectory.Path(), "unix:path=/nonexistent")};
};

TEST_F(ServiceApplicationTest, SignalsBecomeControlsAndTheManagerHearsOfEachChange) {
  TNotifyHere notifications;
  FApplication.SetServingStatus("Serving 2 packages with 3 server classes");
  auto running = RunInBackground(FApplication);
  EXPECT_EQ(notifications.Next(), "READY=1\nSTATUS=Serving 2 packages with 3 server classes");

  kill(getpid(), SIGTSTP);
  EXPECT_EQ(notifications.Next(), "STATUS=Paused, not serving");
  kill(getpid(), SIGTSTP);  // already paused: ignored
  kill(getpid(), SIGCONT);
  // A second pause would have put another paused status ahead of this one.
  EXPECT_EQ(notifications.Next(), "STATUS=Serving 2 packages with 3 server classes");
  kill(getpid(), SIGINT);
  EXPECT_EQ(notifications.Next(), "STOPPING=1");
  // get() alone would wait without limit; this way a Run that does not end fails the test after
  // ten seconds.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  running.get();
  EXPECT_EQ(Journal.Get(), (std::vector<std::string>{"start", "pause", "continue", "stop", "freed"}));
}

// SIGUSR2 drains a running service, which then stops; a paused one serves
// nothing to drain and just stops.
TEST_F(ServiceApplicationTest, SIGUSR2DrainsARunningServiceAndStopsAPausedOne) {
  const struct {
    const char* Name;
    bool Paused;
    std::vector<std::string> Notifications;  // after the start's
    std::vector<std::string> Events;
  } cases[] = {
      {"running", false, {"STATUS=Draining, then stopping", "STATUS=Stopped"}, {"start", "drain", "freed"}},
      {"paused", true, {"STATUS=Paused, not serving", "STATUS=Stopped"}, {"start", "pause", "stop", "freed"}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    SetUp();
    TNotifyHere notifications;
    TServiceApplication_Systemd application{TCommandLine({"/console"}),
                                            TServiceInstaller_Systemd(FUnitDirectory.Path(), "unix:path=/nonexistent")};
    auto running = RunInBackground(application);
    EXPECT_TRUE(notifications.Next().starts_with("READY=1\n"));
    if (testCase.Paused) {
      kill(getpid(), SIGTSTP);
      // Without this wait SIGUSR2 could be taken before the pause, and the service would drain
      // instead. The pause's notification stays unread here, which is why it comes first in the
      // expected list.
      ASSERT_TRUE(WaitForEvents(2));
    }
    kill(getpid(), SIGUSR2);
    for (const auto& expected : testCase.Notifications) EXPECT_EQ(notifications.Next(), expected);
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    running.get();
    EXPECT_EQ(Journal.Get(), testCase.Events);
  }
}

TEST_F(ServiceApplicationTest, AFailedContinueStaysPausedAndStopStillWorks) {
  Journal.FailContinue = true;
  auto running = RunInBackground(FApplication);
  ASSERT_TRUE(WaitForEvents(1));
  kill(getpid(), SIGTSTP);
  // The pause has to be handled before SIGCONT is sent, because SIGCONT discards a SIGTSTP that is
  // still pending.
  ASSERT_TRUE(WaitForEvents(2));
  kill(getpid(), SIGCONT);
  ASSERT_TRUE(WaitForEvents(3));
  kill(getpid(), SIGTERM);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  running.get();
  EXPECT_EQ(Journal.Get(), (std::vector<std::string>{"start", "pause", "continue", "stop", "freed"}))
      << "a paused service stops";
}

// Started by systemd, the failure names the service; in a console, where
// no service manager runs it, the reason is the message.
TEST_F(ServiceApplicationTest, AFailedStartRaisesItsReasonAndFreesTheModule) {
  const std::string reason = "Cannot listen on port 80: Address already in use";
  const std::string failed = "Service \"JournalService\" failed to start: " + reason;
  const struct {
    std::vector<std::string> Parameters;
    std::string Expected;
  } cases[] = {{{}, failed}, {{"/console"}, reason}};
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Expected);
    SetUp();
    TNotifyHere notifications;
    // Has to follow SetUp, which clears the flag.
    Journal.FailStart = true;
    TServiceApplication_Systemd application(TCommandLine(testCase.Parameters),
                                            TServiceInstaller_Systemd(FUnitDirectory.Path(), "unix:path=/nonexistent"));
    auto running = RunInBackground(application);
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(ExpectRaises<EAppServerError>([&] { running.get(); }), testCase.Expected);
    // The status names the service in both cases, even in a console, where the exception carries
    // the bare reason.
    EXPECT_EQ(notifications.Next(), "STATUS=" + failed) << "never READY=1";
    // The application still exists at this point, so the module was freed by the failed Run and
    // not by the application's destructor. A start that failed gets no stop event.
    EXPECT_EQ(Journal.Get(), (std::vector<std::string>{"start", "freed"}));
  }
}

TEST_F(ServiceApplicationTest, RefusesWhatIsNoServiceModule) {
  EXPECT_THROW(FApplication.CreateForm(&NotAModuleClass), EAppServerError);
  // This also shows that the refused class above left no module behind.
  EXPECT_THROW(FApplication.Run(), EAppServerError) << "nothing to run";
  FApplication.CreateForm(&JournalModuleClass);
  EXPECT_THROW(FApplication.CreateForm(&JournalModuleClass), EAppServerError) << "one module only";
}

TEST(ServiceApplicationInstallTest, InstallAndUninstallSwitchesActOnTheModulesUnit) {
  TScratchDirectory directory;
  // The unit would start this test program, which its service must reach:
  // a build tree under /home, say, is refused and nothing is written.
  try {
    // Decides which half of the test applies: if this raises, the install has to be refused as
    // well.
    RefuseUnreachableByService(ExecutablePath(), TServiceFile::Executable);
  } catch (const EAppServerError&) {
    TServiceApplication_Systemd application(TCommandLine({"/install"}),
                                            TServiceInstaller_Systemd(directory.Path(), "unix:path=/nonexistent"));
    application.CreateForm(&JournalModuleClass);
    EXPECT_THROW(application.Run(), EAppServerError);
    EXPECT_TRUE(std::filesystem::is_empty(directory.Path()));
    return;
  }
  const auto unitFile = directory.Path() / "JournalService.service";
  // The order matters, as the second step removes the file that the first one wrote. Each step
  // gets a new application because the switch is given at construction.
  for (const char* step : {"/install", "/uninstall"}) {
    SCOPED_TRACE(step);
    TServiceApplication_Systemd application(TCommandLine({step}),
                                            TServiceInstaller_Systemd(directory.Path(), "unix:path=/nonexistent"));
    EXPECT_TRUE(application.GetInstalling());
    application.CreateForm(&JournalModuleClass);
    application.Run();
    EXPECT_EQ(std::filesystem::exists(unitFile), std::string(step) == "/install");
  }
  // This test does not use the fixture, so the journal may still hold events of earlier tests and
  // just the last one is compared.
  EXPECT_EQ(Journal.Get().back(), "freed") << "installing never starts the service";
}

}  // namespace
