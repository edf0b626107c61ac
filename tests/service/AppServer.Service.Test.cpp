// The service module driven the way the service application drives it:
// start, then control codes, on the real port 80.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

#include "framework/Package.Discovery.h"
#include "framework/Process.End.h"
#include "platform/web/Web.Request.Handler.h"
#include "service/AppServer.Service.h"
#include "tests/support/Http.Test.Client.h"

using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t HttpPort = 80;
// The documented time calls in flight get when the service stops or pauses.
constexpr std::chrono::seconds Grace{10};

// The packages are loaded once for the whole suite and held in a static, so each test creates its
// own service module over the same registrations.
class AppServerServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LoadCatalogPackages(FindCatalogPackages(APPSERVER_BIN_DIR), Loaders); }
  static void TearDownTestSuite() { Loaders.clear(); }

  // Compares the exact body of a real call, 2 + 3 giving 5, so an open port alone does not count
  // as serving. A request that throws counts as false instead of ending the test.
  static bool Serves() {
    try {
      return HttpRequest(HttpPort, "GET", "/appserver/rest/TEcho/Add/2/3").Body == R"({"result":[5]})";
    } catch (const std::exception&) {
      return false;
    }
  }

  static std::vector<std::shared_ptr<IPackageLoader>> Loaders;
};

std::vector<std::shared_ptr<IPackageLoader>> AppServerServiceTest::Loaders;

TEST_F(AppServerServiceTest, StartAndContinueServeStopAndPauseClose) {
  auto module = AppServerServiceClass->Create();
  auto& service = dynamic_cast<TAppServerService&>(*module);
  EXPECT_EQ(service.GetName(), "AppServerService");
  EXPECT_EQ(service.GetDisplayName(), "Varn Application Server");
  const auto control = service.GetServiceController();

  service.Start();
  EXPECT_TRUE(Serves());
  // Status and port are checked right after each control code, with no waiting, so the service is
  // held to finishing the change before control returns.
  control(ServiceControl::Pause);
  EXPECT_EQ(service.GetStatus(), TServiceStatus::Paused);
  EXPECT_FALSE(PortAcceptsConnections(HttpPort));
  control(ServiceControl::Continue);
  EXPECT_EQ(service.GetStatus(), TServiceStatus::Running);
  EXPECT_TRUE(Serves());
  control(ServiceControl::Pause);
  control(ServiceControl::Stop);
  EXPECT_EQ(service.GetStatus(), TServiceStatus::Stopped) << "stop while paused";
  EXPECT_FALSE(PortAcceptsConnections(HttpPort));
}

TEST_F(AppServerServiceTest, AFailedStartOrContinueLeavesNoServer) {
  auto module = AppServerServiceClass->Create();
  auto& service = dynamic_cast<TAppServerService&>(*module);
  const auto control = service.GetServiceController();
  {
    boost::asio::io_context context;
    // Constructing the acceptor already binds and listens, so port 80 is taken without running the
    // context. The inner scope frees it again before the next Start.
    boost::asio::ip::tcp::acceptor blocker(context, {boost::asio::ip::tcp::v4(), HttpPort});
    EXPECT_THROW(service.Start(), std::exception);
    EXPECT_EQ(service.GetStatus(), TServiceStatus::Stopped);
  }
  service.Start();
  EXPECT_TRUE(Serves()) << "a failed start leaves nothing behind that blocks the next";
  control(ServiceControl::Pause);
  {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor blocker(context, {boost::asio::ip::tcp::v4(), HttpPort});
    // Unlike a failed Start, a failed Continue must not throw out of control; the unchanged status
    // is what shows it.
    control(ServiceControl::Continue);
    EXPECT_EQ(service.GetStatus(), TServiceStatus::Paused) << "a failed continue stays paused";
  }
  control(ServiceControl::Continue);
  EXPECT_TRUE(Serves());
}

TEST_F(AppServerServiceTest, AStopWithACallInFlightEndsWithinTheGrace) {
  auto module = AppServerServiceClass->Create();
  auto& service = dynamic_cast<TAppServerService&>(*module);
  const auto control = service.GetServiceController();
  service.Start();
  // A fresh server has no module yet: the first one is the slow call's.
  ASSERT_EQ(WebRequestHandlerInstance().GetModuleCount(), 0u);
  // The call has to outlast Grace, or the stop would finish early and miss the lower bound below.
  // It blocks, so it gets a thread of its own.
  auto slow = std::async(std::launch::async, [] { return HttpRequest(HttpPort, "GET", "/appserver/rest/TEcho/Sleep/15000"); });
  // Without this wait the stop could come before the request has arrived and find nothing in
  // flight.
  ASSERT_TRUE(WaitFor([] { return WebRequestHandlerInstance().GetModuleCount() >= 1; }));

  const auto stopBegan = std::chrono::steady_clock::now();
  control(ServiceControl::Stop);
  const auto stopTook = std::chrono::steady_clock::now() - stopBegan;
  EXPECT_EQ(service.GetStatus(), TServiceStatus::Stopped);
  // With a grace of 10 s, the stop has to take at least 9.5 s and less than 12 s.
  EXPECT_GE(stopTook, Grace - 500ms) << "the call in flight did not get its grace";
  EXPECT_LT(stopTook, Grace + 2s) << "the stop waited for the call";
  // get rethrows what the request threw on its thread: the client of the cut-off call must see an
  // error, not an answer.
  EXPECT_THROW(slow.get(), std::runtime_error);
  // The call still runs package code: the packages stay until it returns.
  EXPECT_TRUE(WaitFor([] { return TThreadsLeftRunning::Count() == 0; }, 20s));
}

}  // namespace
