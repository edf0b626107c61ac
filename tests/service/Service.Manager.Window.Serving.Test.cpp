// The service manager window serving real HTTP on port 80: Start, Stop (also
// with a call in flight), a second Start on the taken port, and closing the
// window while serving.
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/Process.End.h"
#include "platform/web/Web.Request.Handler.h"
#include "tests/service/Service.Manager.Window.Fixture.h"
#include "tests/support/Http.Test.Client.h"

using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t Port = 80;
// The documented time calls in flight get when the server stops.
constexpr std::chrono::seconds Grace{10};

// Asks for a full round trip through the TEcho package: status 200 and the word sent, found in the
// body. An exception counts as no answer yet, which lets WaitFor use this as its condition.
bool EchoAnswers() {
  try {
    const auto response = HttpRequest(Port, "GET", "/appserver/rest/TEcho/Echo/hello");
    return response.Status == 200 && response.Body.find("hello") != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

class ServiceManagerWindowServingTest : public ServiceManagerWindowTest {
 protected:
  void SetUp() override {
    // Checked before the window opens: with a foreign server on the port, the tests could take its
    // answers for their own. A failure here ends SetUp, and the test body does not run.
    ASSERT_FALSE(PortAcceptsConnections(Port)) << "port 80 is taken by another process; run again later";
    ServiceManagerWindowTest::SetUp();
  }
};

TEST_F(ServiceManagerWindowServingTest, StopBeforeStartDoesNothing) {
  // Click returns the error reports made meanwhile, so an empty result means that Stop raised no
  // dialog.
  EXPECT_TRUE(Click("Button2").empty());
  EXPECT_FALSE(PortAcceptsConnections(Port));
  EXPECT_TRUE(WindowIsVisible());
}

TEST_F(ServiceManagerWindowServingTest, StartServesAndStopClosesThePortAndStartListensAgain) {
  // rfind(text, 0) == 0 tests for a prefix. The rest of the line is left open because it depends
  // on whether the service is installed on this machine.
  EXPECT_EQ(LabelText("Label1").rfind("Stopped. The service \"AppServerService\" is ", 0), 0u) << LabelText("Label1");
  EXPECT_TRUE(Click("Button1").empty());
  EXPECT_TRUE(WaitFor(EchoAnswers));
  EXPECT_EQ(LabelText("Label1").rfind("Serving on port 80. The service \"AppServerService\" is ", 0), 0u)
      << LabelText("Label1");
  EXPECT_TRUE(Click("Button2").empty());
  // Not wrapped in WaitFor: the port has to be closed by the time the click on Stop returns.
  EXPECT_FALSE(PortAcceptsConnections(Port));
  EXPECT_EQ(LabelText("Label1").rfind("Stopped. ", 0), 0u) << LabelText("Label1");
  EXPECT_TRUE(Click("Button1").empty());
  EXPECT_TRUE(WaitFor(EchoAnswers));
  EXPECT_TRUE(Click("Button2").empty());
  EXPECT_FALSE(PortAcceptsConnections(Port));
}

TEST_F(ServiceManagerWindowServingTest, ASecondStartReportsTheBindErrorAndTheFirstServerKeepsServing) {
  EXPECT_TRUE(Click("Button1").empty());
  ASSERT_TRUE(WaitFor(EchoAnswers));
  // The port is held by the window's own first server here, so this Start has to fail without
  // disturbing what is already running.
  const auto errors = Click("Button1");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("80"), std::string::npos) << errors[0];
  EXPECT_TRUE(WindowIsVisible());
  EXPECT_TRUE(EchoAnswers());
  EXPECT_EQ(LabelText("Label1").rfind("Serving on port 80. ", 0), 0u) << LabelText("Label1");
  // The first bridge is still the one recorded: Stop closes the port.
  EXPECT_TRUE(Click("Button2").empty());
  EXPECT_FALSE(PortAcceptsConnections(Port));
}

TEST_F(ServiceManagerWindowServingTest, StopWithACallInFlightEndsWithinTheGrace) {
  EXPECT_TRUE(Click("Button1").empty());
  // Waits for the port rather than for EchoAnswers, because an Echo call could create a module
  // itself and the count below has to be zero.
  ASSERT_TRUE(WaitFor([] { return PortAcceptsConnections(Port); }));
  // A fresh server has no module yet: the first one is the slow call's.
  ASSERT_EQ(WebRequestHandlerInstance().GetModuleCount(), 0u);
  auto slow = std::async(std::launch::async, [] { return HttpRequest(Port, "GET", "/appserver/rest/TEcho/Sleep/15000"); });
  // Stop may be clicked only once the slow call has reached the server; otherwise there might be
  // nothing in flight to wait for.
  ASSERT_TRUE(WaitFor([] { return WebRequestHandlerInstance().GetModuleCount() >= 1; }));

  const auto stopBegan = std::chrono::steady_clock::now();
  EXPECT_TRUE(Click("Button2").empty());
  // The click returns after Stop has done its work, so the time taken includes the grace: from 9.5
  // s to under 12 s for a grace of 10 s.
  const auto stopTook = std::chrono::steady_clock::now() - stopBegan;
  EXPECT_FALSE(PortAcceptsConnections(Port));
  EXPECT_GE(stopTook, Grace - 500ms) << "the call in flight did not get its grace";
  EXPECT_LT(stopTook, Grace + 2s) << "Stop waited for the call";
  EXPECT_THROW(slow.get(), std::runtime_error);
  // The call still runs package code: the packages stay until it returns.
  EXPECT_TRUE(WaitFor([] { return TThreadsLeftRunning::Count() == 0; }, 20s));
}

TEST_F(ServiceManagerWindowServingTest, ClosingTheWindowWhileStartedStopsServing) {
  EXPECT_TRUE(Click("Button1").empty());
  ASSERT_TRUE(WaitFor(EchoAnswers));
  // Serving is not stopped first, so closing the window alone has to release the port.
  CloseWindow();
  EXPECT_FALSE(MainFormExists());
  EXPECT_FALSE(PortAcceptsConnections(Port));
}

// Inherits the port check and changes only LoadPackages, which the base SetUp calls virtually
// before it creates the window.
class ServiceManagerWindowWithoutPackagesTest : public ServiceManagerWindowServingTest {
 protected:
  bool LoadPackages() const override { return false; }
};

TEST_F(ServiceManagerWindowWithoutPackagesTest, TheListIsEmptyAndStartStillServes) {
  EXPECT_TRUE(ListItems("ListBox1").empty());
  EXPECT_TRUE(Click("Button1").empty());
  // EchoAnswers would never become true without the package, so an accepted connection is the sign
  // that the server is up.
  ASSERT_TRUE(WaitFor([] { return PortAcceptsConnections(Port); }));
  const auto response = HttpRequest(Port, "GET", "/appserver/rest/TEcho/Echo/hello");
  // The server has to answer with an HTTP error; a dropped connection would not give a status to
  // compare.
  EXPECT_GE(response.Status, 400) << "no registration serves TEcho: " << response.Body;
  EXPECT_TRUE(Click("Button2").empty());
  EXPECT_FALSE(PortAcceptsConnections(Port));
}

}  // namespace
