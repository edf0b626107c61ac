/*
 * Tests IsServiceRunning and TSystemdManager through a real message bus. The suite shares one
 * private bus, and a test that needs systemd to answer puts a TFakeSystemd on it for its own
 * scope, so units, refusals and recorded calls don't carry over from test to test. Answers are set
 * on the fake first, then the code under test gets the bus address, and results or recorded calls
 * are compared. Leaving the fake out gives a bus that works but has no systemd.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/service/Systemd.Bus.h"
#include "tests/platform/service/support/Fake.Systemd.h"
#include "tests/support/Expect.Raises.h"

namespace {

class SystemdBusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Bus = std::make_unique<TPrivateBus>(); }
  // Ends the daemon with the suite; a static pointer would otherwise keep it until the process
  // exits.
  static void TearDownTestSuite() { Bus.reset(); }

  static std::unique_ptr<TPrivateBus> Bus;
};

std::unique_ptr<TPrivateBus> SystemdBusTest::Bus;

// Iterating the directory opens a descriptor of its own, which is counted too. Both counts include
// it, so they can be compared but aren't exact.
std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

TEST_F(SystemdBusTest, StatesThatCountAsRunning) {
  TFakeSystemd systemd(Bus->GetAddress());
  // The sub-state separates a start (running) from a wait for the next restart (not running),
  // though both are "activating". A status text opening with "Paused, not serving" overrules an
  // active or reloading unit; "Paused" later in the text does not.
  struct TCase {
    const char* Name;
    const char* ActiveState;
    const char* SubState;
    const char* StatusText;
    bool Running;
  } cases[] = {
      {"serving", "active", "running", "Serving 2 packages with 2 server classes", true},
      {"reloading", "reloading", "reload", "", true},
      {"starting", "activating", "start", "", true},
      {"paused", "active", "running", "Paused, not serving", false},
      {"paused, reloading", "reloading", "reload", "Paused, not serving", false},
      {"waiting to restart", "activating", "auto-restart", "", false},
      {"waiting to restart, queued", "activating", "auto-restart-queued", "", false},
      {"failed to start, retrying", "activating", "start", "Service \"X\" failed to start: port 80", true},
      {"a status that mentions a pause", "active", "running", "Serving; Paused twice today", true},
      {"inactive", "inactive", "dead", "", false},
      {"failed", "failed", "failed", "", false},
      {"stopping", "deactivating", "stop-sigterm", "", false},
      {"maintenance", "maintenance", "", "", false},
      {"refreshing", "refreshing", "", "", false},
      {"empty", "", "", "", false},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    systemd.SetUnit("VarnAppServer_Blue.service", testCase.ActiveState, testCase.SubState, testCase.StatusText);
    EXPECT_EQ(IsServiceRunning("VarnAppServer_Blue", Bus->GetAddress()), testCase.Running);
  }
  // Calls accumulate over all the cases, so the first four belong to "serving". The ASSERT keeps
  // the indexing below within bounds.
  const auto calls = systemd.GetCalls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0], "GetUnit VarnAppServer_Blue.service") << "the unit of the service is asked for";
  EXPECT_EQ(calls[1], "ActiveState VarnAppServer_Blue.service");
  EXPECT_EQ(calls[2], "SubState VarnAppServer_Blue.service");
  EXPECT_EQ(calls[3], "StatusText VarnAppServer_Blue.service");
}

TEST_F(SystemdBusTest, EveryFailureCountsAsNotRunningAndReleasesEverything) {
  // Taken before the fake connects and compared after it is gone, so its own descriptors cancel
  // out.
  const std::size_t descriptorsBefore = OpenDescriptors();
  {
    TFakeSystemd systemd(Bus->GetAddress());
    // The two units fail at different depths: Denied at GetUnit, NoProperty one call later at
    // ActiveState.
    systemd.SetUnit("Denied.service", TFakeSystemd::AccessDenied);
    systemd.SetUnit("NoProperty.service", TFakeSystemd::NoProperty);
    for (const char* service : {"NotLoaded", "Denied", "NoProperty", "Bad/Name", ""}) {
      SCOPED_TRACE(service);
      // Repeating makes a leak on any of these paths add up: 5 names by 20 calls is 100
      // connections.
      for (int repeat = 0; repeat < 20; ++repeat) EXPECT_FALSE(IsServiceRunning(service, Bus->GetAddress()));
    }
  }
  EXPECT_FALSE(IsServiceRunning("AppServerService", Bus->GetAddress())) << "no systemd on the bus";
  EXPECT_FALSE(IsServiceRunning("AppServerService", "unix:path=/nonexistent/bus")) << "no bus";
  EXPECT_FALSE(IsServiceRunning("AppServerService", "not an address"));
  EXPECT_EQ(OpenDescriptors(), descriptorsBefore) << "a connection was left open";
}

TEST_F(SystemdBusTest, UnitFileChangesAndTheirRefusal) {
  TFakeSystemd systemd(Bus->GetAddress());
  TSystemdManager manager(Bus->GetAddress());
  manager.EnableUnitFile("VarnAppServer_Blue.service");
  manager.Reload();
  manager.DisableUnitFile("VarnAppServer_Blue.service");
  // The exact list also shows that connecting records nothing and that enabling a unit does not
  // reload by itself.
  EXPECT_EQ(systemd.GetCalls(), (std::vector<std::string>{"EnableUnitFiles VarnAppServer_Blue.service", "Reload",
                                                          "DisableUnitFiles VarnAppServer_Blue.service"}));
  systemd.RefuseUnitFileChanges();
  // A refusal is not an unreachable systemd.
  ExpectRaises<EAppServerError, ESystemdUnreachable>(
      [&] { manager.EnableUnitFile("VarnAppServer_Blue.service"); },
      {"systemd cannot enable unit \"VarnAppServer_Blue.service\": Access denied"});
}

TEST_F(SystemdBusTest, NoSystemdOnTheBusIsUnreachable) {
  // Connecting succeeds because the bus is there; the absence of systemd shows only at the first
  // call.
  TSystemdManager manager(Bus->GetAddress());
  EXPECT_THROW(manager.Reload(), ESystemdUnreachable);
  EXPECT_THROW(TSystemdManager("unix:path=/nonexistent/bus"), ESystemdUnreachable);
}

}  // namespace
