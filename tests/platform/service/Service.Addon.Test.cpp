/*
 * Applies a command line to a bare service module and checks the service name, display name and
 * install parameters that come out. Apply makes both calls on a module that is new for each case,
 * so no case sees another's result. Accepted names are compared through the module's getters;
 * refused ones must raise an error and leave the module's name as constructed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/Errors.h"
#include "platform/service/Service.Addon.h"

namespace {

class TPlainModule final : public TServiceModule {
 public:
  TPlainModule() : TServiceModule("AppServerService", "Varn Application Server") {}
  TControlHandler GetServiceController() override { return nullptr; }
};

// The instance name fills the %s of both patterns: "/name:Blue" gives "VarnAppServer_Blue" and
// "Varn Application Server (Blue)". Without a name the module keeps its constructor's names.
void Apply(TServiceModule& aModule, const TCommandLine& aCommandLine) {
  TMultiServiceInstance::New(aModule, "VarnAppServer_%s", "Varn Application Server (%s)", aCommandLine);
  TInstallParameters::New(aModule, aCommandLine);
}

TEST(ServiceAddonTest, InstanceNameNamesTheServiceAndItsInstalledCommandLine) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Parameters;
    const char* ServiceName;
    const char* DisplayName;
    std::vector<std::string> InstallParameters;
  } cases[] = {
      {"no instance", {"/console"}, "AppServerService", "Varn Application Server", {}},
      {"colon", {"/name:Blue"}, "VarnAppServer_Blue", "Varn Application Server (Blue)", {"/name", "Blue"}},
      {"next parameter", {"/install", "-NAME", "blue-2_x"}, "VarnAppServer_blue-2_x",
       "Varn Application Server (blue-2_x)", {"/name", "blue-2_x"}},
      {"64 characters", {"/name", std::string(64, 'a')}, nullptr, nullptr, {"/name", std::string(64, 'a')}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    TPlainModule module;
    Apply(module, TCommandLine(testCase.Parameters));
    // A null ServiceName skips both name checks, so the 64-character case shows only that the
    // longest name is accepted and stored whole.
    if (testCase.ServiceName != nullptr) {
      EXPECT_EQ(module.GetName(), testCase.ServiceName);
      EXPECT_EQ(module.GetDisplayName(), testCase.DisplayName);
    }
    // The stored form is "/name" and the value as two entries, however the switch was written;
    // "/console" and "/install" are not kept.
    EXPECT_EQ(module.GetInstallParameters(), testCase.InstallParameters);
  }
}

TEST(ServiceAddonTest, RefusesInstanceNamesThatAreNotPlain) {
  struct TCase {
    const char* Name;
    std::string Value;
  } cases[] = {
      {"slash", "a/b"},       {"dot dot", ".."},      {"newline", "Blue\nExecStart=/bin/sh"},
      {"equals", "a=b"},      {"space", "Blue Sky"},  {"65 characters", std::string(65, 'a')},
      {"empty", ""},          {"non-ASCII", "Bl\xc3\xbc"}, {"percent", "%n"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    TPlainModule module;
    try {
      Apply(module, TCommandLine({"/name", testCase.Value}));
      // ADD_FAILURE records the failure and carries on, so the name check below and the remaining
      // cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const EAppServerError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find("Refusing instance name"), std::string::npos) << message;
      EXPECT_NE(message.find("1 to 64 letters, digits"), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << "the message shows control characters escaped";
    }
    EXPECT_EQ(module.GetName(), "AppServerService");
  }
}

}  // namespace
