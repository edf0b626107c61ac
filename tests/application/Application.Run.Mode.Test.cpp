#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/Application.Factory.Native.h"
#include "contracts/Command.Line.h"

namespace {

// These two serve as identities: the tests compare their addresses with what GetInstanceClass
// returns.
constexpr TComponentClass WindowClass{"TfmAppServerServiceManager", nullptr};
constexpr TComponentClass ServiceClass{"TAppServerService", nullptr};

TEST(CommandLineTest, SwitchesAndTheirValues) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Parameters;
    bool HasInstall;
    // No value means that the switch is absent, an empty string that it is present without a
    // value. With "/name" followed by "/install" the name is "" and the install switch still
    // counts, because a parameter that is itself a switch is not taken as a value.
    std::optional<std::string> NameValue;
  } cases[] = {
      {"nothing", {}, false, std::nullopt},
      {"slash", {"/install"}, true, std::nullopt},
      {"dash, other case", {"-INSTALL"}, true, std::nullopt},
      {"no switch character", {"install"}, false, std::nullopt},
      {"longer word is another switch", {"/installs"}, false, std::nullopt},
      {"name with colon", {"/name:Blue"}, false, "Blue"},
      {"name appended", {"-NAMEBlue"}, false, "Blue"},
      {"name then value", {"/name", "Blue", "/install"}, true, "Blue"},
      {"name then switch", {"/name", "/install"}, true, ""},
      {"name last", {"/install", "/name"}, true, ""},
      {"colon and nothing", {"/name:"}, false, ""},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    const TCommandLine commandLine(testCase.Parameters);
    EXPECT_EQ(commandLine.HasSwitch("install"), testCase.HasInstall);
    // A value may be glued to its switch, so "-NAMEBlue" gives "Blue", whereas HasSwitch above
    // wants the whole word and refuses "/installs".
    EXPECT_EQ(commandLine.SwitchValue("name"), testCase.NameValue);
  }
}

TEST(RunModeTest, DecisionFromSwitchesAndServiceState) {
  enum TChoice { Window, Service };
  // Each query's answer; none: the query must not be asked.
  struct TCase {
    const char* Name;
    std::vector<std::string> Parameters;
    std::optional<bool> ServiceProcess;
    std::optional<bool> ServiceRunning;
    const char* QueriedService;
    TChoice Expected;
  } cases[] = {
      {"not installed or stopped", {}, false, false, "AppServerService", Window},
      {"running or starting", {}, false, true, "AppServerService", Service},
      {"started as the service, manager unreachable", {}, true, std::nullopt, "AppServerService", Service},
      {"started as the named service", {"/name", "Blue"}, true, std::nullopt, "VarnAppServer_Blue", Service},
      {"a wins over a running service", {"/a"}, std::nullopt, std::nullopt, "", Window},
      {"a wins over install", {"/install", "-A"}, std::nullopt, std::nullopt, "", Window},
      {"a wins over console", {"/console", "/a"}, std::nullopt, std::nullopt, "", Window},
      {"install, service stopped", {"/install"}, std::nullopt, std::nullopt, "", Service},
      {"uninstall, service stopped", {"-uninstall"}, std::nullopt, std::nullopt, "", Service},
      {"console, service stopped", {"/Console"}, std::nullopt, std::nullopt, "", Service},
      {"name with colon", {"/name:Blue"}, false, true, "VarnAppServer_Blue", Service},
      {"name then value", {"/name", "Blue"}, false, false, "VarnAppServer_Blue", Window},
      {"name appended", {"-nameBlue"}, false, true, "VarnAppServer_Blue", Service},
      {"name last without value", {"/name"}, false, false, "VarnAppServer_", Window},
      {"name last without value, running", {"/name"}, false, true, "VarnAppServer_", Service},
      {"name with install", {"/install", "/name", "Blue"}, std::nullopt, std::nullopt, "", Service},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    std::vector<std::string> askedProcess;
    std::vector<std::string> askedRunning;
    const TServiceStateQuery query{[&](const std::string& aServiceName) {
                                     askedProcess.push_back(aServiceName);
                                     return testCase.ServiceProcess.value_or(false);
                                   },
                                   [&](const std::string& aServiceName) {
                                     askedRunning.push_back(aServiceName);
                                     return testCase.ServiceRunning.value_or(false);
                                   }};
    auto formApp = std::make_shared<TApplication_Form>(&WindowClass);
    auto serviceApp = std::make_shared<TApplication_WinService>(&ServiceClass);
    std::weak_ptr<IApplication> watchForm = formApp;
    std::weak_ptr<IApplication> watchService = serviceApp;
    TApplication_Dual_Form_Service dual(std::move(formApp), std::move(serviceApp), TCommandLine(testCase.Parameters),
                                        query);
    EXPECT_EQ(dual.GetInstanceClass(), testCase.Expected == Window ? &WindowClass : &ServiceClass);
    EXPECT_TRUE((testCase.Expected == Window ? watchService : watchForm).expired())
        << "the application not chosen is released at once";
    const auto expectAsked = [&](const std::optional<bool>& aAnswer, const std::vector<std::string>& aAsked) {
      if (aAnswer) {
        EXPECT_EQ(aAsked, std::vector<std::string>{testCase.QueriedService});
      } else {
        EXPECT_TRUE(aAsked.empty());
      }
    };
    expectAsked(testCase.ServiceProcess, askedProcess);
    expectAsked(testCase.ServiceRunning, askedRunning);
  }
}

}  // namespace
