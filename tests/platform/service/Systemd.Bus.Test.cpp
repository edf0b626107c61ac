#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/service/Systemd.Bus.h"
#include "tests/platform/service/support/Fake.Systemd.h"

namespace {

class SystemdBusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Bus = std::make_unique<TPrivateBus>(); }
  static void TearDownTestSuite() { Bus.reset(); }

  static std::unique_ptr<TPrivateBus> Bus;
};

std::unique_ptr<TPrivateBus> SystemdBusTest::Bus;

std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

TEST_F(SystemdBusTest, ActiveStatesThatCountAsRunning) {
  TFakeSystemd systemd(Bus->GetAddress());
  struct TCase {
    const char* State;
    bool Running;
  } cases[] = {
      {"active", true},        {"reloading", true},         {"activating", true}, {"inactive", false},
      {"failed", false},       {"deactivating", false},     {"maintenance", false}, {"refreshing", false},
      {"", false},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.State);
    systemd.SetUnit("VarnAppServer_Blue.service", testCase.State);
    EXPECT_EQ(IsServiceRunning("VarnAppServer_Blue", Bus->GetAddress()), testCase.Running);
  }
  const auto calls = systemd.GetCalls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "GetUnit VarnAppServer_Blue.service") << "the unit of the service is asked for";
  EXPECT_EQ(calls[1], "ActiveState VarnAppServer_Blue.service");
}

TEST_F(SystemdBusTest, EveryFailureCountsAsNotRunningAndReleasesEverything) {
  const std::size_t descriptorsBefore = OpenDescriptors();
  {
    TFakeSystemd systemd(Bus->GetAddress());
    systemd.SetUnit("Denied.service", TFakeSystemd::AccessDenied);
    systemd.SetUnit("NoProperty.service", TFakeSystemd::NoProperty);
    for (const char* service : {"NotLoaded", "Denied", "NoProperty", "Bad/Name", ""}) {
      SCOPED_TRACE(service);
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
  EXPECT_EQ(systemd.GetCalls(), (std::vector<std::string>{"EnableUnitFiles VarnAppServer_Blue.service", "Reload",
                                                          "DisableUnitFiles VarnAppServer_Blue.service"}));
  systemd.RefuseUnitFileChanges();
  try {
    manager.EnableUnitFile("VarnAppServer_Blue.service");
    FAIL() << "a refusal must raise";
  } catch (const ESystemdUnreachable&) {
    FAIL() << "a refusal is not an unreachable systemd";
  } catch (const EAppServerError& error) {
    EXPECT_NE(std::string(error.what()).find("systemd cannot enable unit \"VarnAppServer_Blue.service\": Access denied"),
              std::string::npos)
        << error.what();
  }
}

TEST_F(SystemdBusTest, NoSystemdOnTheBusIsUnreachable) {
  TSystemdManager manager(Bus->GetAddress());
  EXPECT_THROW(manager.Reload(), ESystemdUnreachable);
  EXPECT_THROW(TSystemdManager("unix:path=/nonexistent/bus"), ESystemdUnreachable);
}

}  // namespace
