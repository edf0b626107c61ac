// The service manager window serving real HTTP on port 80: Start, Stop, a
// second Start on the taken port, and closing the window while serving.
#include <string>
#include <vector>

#include <QListWidget>

#include "platform/desktop/Desktop.Application.Qt.h"
#include "tests/service/Service.Manager.Window.Fixture.h"
#include "tests/support/Http.Test.Client.h"

namespace {

constexpr std::uint16_t Port = 80;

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
    ASSERT_FALSE(PortAcceptsConnections(Port)) << "port 80 is taken by another process; run again later";
    ServiceManagerWindowTest::SetUp();
  }
};

TEST_F(ServiceManagerWindowServingTest, StopBeforeStartDoesNothing) {
  EXPECT_TRUE(Click("Button2").empty());
  EXPECT_FALSE(PortAcceptsConnections(Port));
  EXPECT_TRUE(FForm->isVisible());
}

TEST_F(ServiceManagerWindowServingTest, StartServesAndStopClosesThePortAndStartListensAgain) {
  EXPECT_TRUE(Click("Button1").empty());
  EXPECT_TRUE(WaitFor(EchoAnswers));
  EXPECT_TRUE(Click("Button2").empty());
  EXPECT_FALSE(PortAcceptsConnections(Port));
  EXPECT_TRUE(Click("Button1").empty());
  EXPECT_TRUE(WaitFor(EchoAnswers));
  EXPECT_TRUE(Click("Button2").empty());
  EXPECT_FALSE(PortAcceptsConnections(Port));
}

TEST_F(ServiceManagerWindowServingTest, ASecondStartReportsTheBindErrorAndTheFirstServerKeepsServing) {
  EXPECT_TRUE(Click("Button1").empty());
  ASSERT_TRUE(WaitFor(EchoAnswers));
  const auto errors = Click("Button1");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("80"), std::string::npos) << errors[0];
  EXPECT_TRUE(FForm->isVisible());
  EXPECT_TRUE(EchoAnswers());
  // The first bridge is still the one recorded: Stop closes the port.
  EXPECT_TRUE(Click("Button2").empty());
  EXPECT_FALSE(PortAcceptsConnections(Port));
}

TEST_F(ServiceManagerWindowServingTest, ClosingTheWindowWhileStartedStopsServing) {
  EXPECT_TRUE(Click("Button1").empty());
  ASSERT_TRUE(WaitFor(EchoAnswers));
  CloseMainFormAndRun();
  EXPECT_EQ(TDesktopApplication_Qt::Instance().MainForm(), nullptr);
  EXPECT_FALSE(PortAcceptsConnections(Port));
}

class ServiceManagerWindowWithoutPackagesTest : public ServiceManagerWindowServingTest {
 protected:
  bool LoadPackages() const override { return false; }
};

TEST_F(ServiceManagerWindowWithoutPackagesTest, TheListIsEmptyAndStartStillServes) {
  EXPECT_EQ(Find<QListWidget>("ListBox1")->count(), 0);
  EXPECT_TRUE(Click("Button1").empty());
  ASSERT_TRUE(WaitFor([] { return PortAcceptsConnections(Port); }));
  const auto response = HttpRequest(Port, "GET", "/appserver/rest/TEcho/Echo/hello");
  EXPECT_GE(response.Status, 400) << "no registration serves TEcho: " << response.Body;
  EXPECT_TRUE(Click("Button2").empty());
  EXPECT_FALSE(PortAcceptsConnections(Port));
}

}  // namespace
