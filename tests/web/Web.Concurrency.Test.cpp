// Requests at once: slow methods stall nobody else, calls of one session are
// serialised on its instances, and stopping takes no longer than its grace,
// leaves no session behind and never frees a module that a request still
// uses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/Process.End.h"
#include "platform/methods/Session.Manager.h"
#include "platform/web/Web.Request.Handler.h"
#include "tests/web/Web.Test.Packages.h"
#include "web/AppServer.WebDispatcher.h"
#include "web/WebBridge.Beast.h"

using namespace std::chrono_literals;

namespace {

// The body that answers TOrders.Count. Appended, not joined with operator+,
// which mingw's GCC 12 warns of wrongly (-Wrestrict).
std::string CountBody(int aCount) {
  // CountBody(160) gives {"result":[160]}, the exact text the tests compare with.
  std::string body = "{\"result\":[";
  return body.append(std::to_string(aCount)).append("]}");
}

// Every test gets its own bridge on a free port. Because a stop empties the module pool, a module
// count of 1 or more tells a test that its own request has reached the handler.
class WebConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    FBridge = std::make_unique<TWebBridge_Beast>(AppServerWebModuleClass, 0);
    FPort = FBridge->GetBridge().GetListeningPort();
  }
  // Some tests stop the bridge themselves; resetting an empty pointer does nothing.
  void TearDown() override { FBridge.reset(); }

  // Uses FPort and not FBridge, so threads may still be inside a call while a test resets the
  // bridge.
  THttpTestResponse Get(const std::string& aTarget, const std::string& aSession = {}) const {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!aSession.empty()) headers.emplace_back("X-AppServer-Session", aSession);
    return HttpRequest(FPort, "GET", aTarget, "", headers);
  }

  std::unique_ptr<TWebBridge_Beast> FBridge;
  // Kept apart from the bridge because tests still need the number after the stop, to probe the
  // closed port or to start again on it.
  std::uint16_t FPort = 0;
};

TEST_F(WebConcurrency, ASlowMethodStallsNoOtherConnection) {
  std::atomic<bool> slowDone{false};
  auto slow = std::async(std::launch::async, [&] {
    const THttpTestResponse response = Get("/appserver/rest/TEcho/Sleep/3000");
    slowDone = true;
    return response.Status;
  });
  // Waits until the slow call holds a module, so that the quick calls really run beside it.
  ASSERT_TRUE(WaitFor([] { return WebRequestHandlerInstance().GetModuleCount() >= 1; }));
  std::vector<std::future<int>> quick;
  for (int index = 0; index < 8; ++index) {
    quick.push_back(std::async(std::launch::async, [&, index] {
      int status = 0;
      for (int round = 0; round < 5; ++round) {
        status = Get("/appserver/rest/TEcho/Echo/" + std::to_string(index)).Status;
      }
      return status;
    }));
  }
  for (auto& result : quick) EXPECT_EQ(result.get(), 200);
  // Must come before slow.get(), which blocks until the flag is set. A flag still false here means
  // that all 40 quick calls, 8 threads with 5 each, ended within the 3 seconds of the sleep.
  EXPECT_FALSE(slowDone) << "the quick calls waited for the slow one";
  EXPECT_EQ(slow.get(), 200);
}

TEST_F(WebConcurrency, CallsOfOneSessionAreSerialisedOnItsInstance) {
  const std::string session = SessionIdOf(Get("/appserver/rest/TOrders/Count"));
  constexpr int Threads = 8;
  constexpr int CallsPerThread = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int index = 0; index < Threads; ++index) {
    threads.emplace_back([&] {
      for (int call = 0; call < CallsPerThread; ++call) {
        if (Get("/appserver/rest/TOrders/Add/x", session).Status != 200) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // 8 threads with 20 calls each make 160 items. Two calls changing the instance at the same time
  // could lose an item, and the count would fall short.
  EXPECT_EQ(Get("/appserver/rest/TOrders/Count", session).Body, CountBody(Threads * CallsPerThread));
}

TEST_F(WebConcurrency, TwoClassesFirstCalledAtOnceInOneSessionEachKeepTheirOwnInstance) {
  constexpr int CallsPerThread = 10;
  // Calls the handler directly, without a connection, so that the threads meet as closely as
  // possible inside it.
  const auto call = [](const std::string& aPath, const std::string& aSession) {
    TWebRequest request = MakeWebRequest("GET", aPath, {}, {{"X-AppServer-Session", aSession}});
    TWebResponse response;
    WebRequestHandler()->HandleRequest(request, response);
    return response;
  };
  for (int round = 0; round < 50; ++round) {
    // A session that no call has used yet, so that both classes race for
    // its first instance.
    const std::string session = TSessionManager::Instance().FindOrCreate({})->GetId();
    // Two paths with two threads each make four arrivals, and none goes on before the fourth. The
    // number must match the loops below: with fewer threads than this the test would hang.
    std::latch start(4);
    std::vector<std::future<int>> failures;
    for (const char* path : {"/appserver/rest/TOrders/Add/x", "/appserver/rest/TEcho/Echo/x"}) {
      for (int thread = 0; thread < 2; ++thread) {
        // The path is copied because the loop variable changes while the thread runs. The latch
        // and the session can be taken by reference, since every future is collected before the
        // round ends.
        failures.push_back(std::async(std::launch::async, [&, path] {
          start.arrive_and_wait();
          int failed = 0;
          for (int index = 0; index < CallsPerThread; ++index) failed += call(path, session).StatusCode != 200 ? 1 : 0;
          return failed;
        }));
      }
    }
    for (auto& failed : failures) EXPECT_EQ(failed.get(), 0);
    // Two threads add 10 items each, so 20 are expected. If the race had created a second TOrders
    // instance, or the other class had displaced the first, some items would be missing.
    ASSERT_EQ(call("/appserver/rest/TOrders/Count", session).Content, CountBody(2 * CallsPerThread))
        << "in round " << round;
  }
}

TEST_F(WebConcurrency, ParallelSessionsKeepTheirOwnState) {
  constexpr int Sessions = 12;
  std::vector<std::future<std::string>> counts;
  for (int index = 0; index < Sessions; ++index) {
    counts.push_back(std::async(std::launch::async, [this, index] {
      const std::string session = SessionIdOf(Get("/appserver/rest/TOrders/Count"));
      // Session number index adds index items, none for the first and 11 for the last. As the
      // expected counts all differ, items that land in another session show up.
      for (int item = 0; item < index; ++item) Get("/appserver/rest/TOrders/Add/" + std::to_string(item), session);
      return Get("/appserver/rest/TOrders/Count", session).Body;
    }));
  }
  for (int index = 0; index < Sessions; ++index) {
    EXPECT_EQ(counts[index].get(), CountBody(index));
  }
}

TEST_F(WebConcurrency, StoppingLetsARequestInFlightFinish) {
  WebRequestHandler()->FreeWebModules();
  // After FreeWebModules the handler refuses requests with 503 until a module class is set again.
  WebRequestHandler()->SetWebModuleClass(AppServerWebModuleClass);
  auto slow = std::async(std::launch::async, [this] { return Get("/appserver/rest/TEcho/Sleep/500"); });
  ASSERT_TRUE(WaitFor([] { return WebRequestHandlerInstance().GetModuleCount() >= 1; }));
  // Blocks until the running call has been answered, which is why the client still gets its 200
  // and no module is left afterwards.
  FBridge.reset();
  const THttpTestResponse response = slow.get();
  EXPECT_EQ(response.Status, 200);
  EXPECT_EQ(response.Body, R"({"result":[]})");
  EXPECT_EQ(WebRequestHandlerInstance().GetModuleCount(), 0u);
}

TEST_F(WebConcurrency, AStopClosesThePortAtOnceAndAbandonsACallThatOutlastsTheGrace) {
  // The grace is read at the stop, so it can be changed on a running bridge. It must stay well
  // below the 3000 ms of the call for the call to be abandoned.
  FBridge->GetBridge().GetLimits().ShutdownGrace = 500ms;
  auto slow = std::async(std::launch::async, [this] { return Get("/appserver/rest/TEcho/Sleep/3000"); });
  ASSERT_TRUE(WaitFor([] { return WebRequestHandlerInstance().GetModuleCount() >= 1; }));

  const auto stopBegan = std::chrono::steady_clock::now();
  // The stop runs on its own thread so that the port can be probed while the destructor is still
  // waiting for the call.
  auto stopping = std::async(std::launch::async, [this] { FBridge.reset(); });
  // The limit of 300 ms is shorter than the grace of 500 ms, so the port has to close at the start
  // of the stop and not at its end.
  EXPECT_TRUE(WaitFor([this] { return !PortAcceptsConnections(FPort); }, 300ms))
      << "the port stayed open while the call in flight had its grace";
  ASSERT_EQ(stopping.wait_for(3s), std::future_status::ready) << "the stop waited for the call";
  // The lower bound shows that the call did get its full grace before it was given up.
  EXPECT_GE(std::chrono::steady_clock::now() - stopBegan, 500ms);
  // The abandoned call's answer never reaches the client; its module goes when it returns.
  EXPECT_THROW(slow.get(), std::runtime_error);
  // The abandoned thread still holds its module, so the count below is meaningful once that thread
  // is gone. Waiting also keeps it from running on into the next test.
  EXPECT_TRUE(WaitFor([] { return TThreadsLeftRunning::Count() == 0; }));
  EXPECT_EQ(WebRequestHandlerInstance().GetModuleCount(), 0u);
}

TEST_F(WebConcurrency, NoSessionSurvivesAStopWhilePreparesAreInFlight) {
  // Many sessions, as a busy server has: ending them takes a while, and no
  // request may be served meanwhile.
  for (int index = 0; index < 50000; ++index) TSessionManager::Instance().FindOrCreate({});
  const std::string prepare = R"({"method":"prepare","params":[1,null,"AppServer.ServerMethod","TEcho.Add"]})";
  std::atomic<bool> preparing{true};
  std::mutex sessionsLock;
  std::set<std::string> sessions;  // every session a client was told of
  std::vector<std::thread> clients;
  for (int index = 0; index < 8; ++index) {
    clients.emplace_back([&, port = FPort] {
      std::string session;
      // The clients keep sending through the whole stop, so that some requests arrive in the
      // middle of it.
      while (preparing) {
        try {
          std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
          if (!session.empty()) headers.emplace_back("X-AppServer-Session", session);
          const THttpTestResponse response = HttpRequest(port, "POST", "/appserver/tunnel", prepare, headers);
          if (response.Status != 200) continue;
          session = SessionIdOf(response);
          // Locked for the insert and not for the request, otherwise the clients would take turns
          // and the stop would meet fewer requests at once.
          std::lock_guard lock(sessionsLock);
          sessions.insert(session);
        } catch (const std::runtime_error&) {
          // the port is closed
        }
      }
    });
  }
  // Eight different ids have to be known before the stop, so sessions opened by prepares exist
  // when it begins.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(sessionsLock);
    return sessions.size() >= 8;
  }));
  FBridge.reset();
  // Checked while the clients are still sending. Ending them first would hide a request that opens
  // a session after the others were ended.
  EXPECT_EQ(TSessionManager::Instance().GetSessionCount(), 0u) << "a request in flight at the stop left a session";
  preparing = false;
  for (auto& client : clients) client.join();

  FBridge = std::make_unique<TWebBridge_Beast>(AppServerWebModuleClass, FPort);
  // Every id that a client was told must be unknown to the new bridge, which therefore answers
  // under another one.
  for (const std::string& session : sessions) {
    SCOPED_TRACE(session);
    const THttpTestResponse response =
        HttpRequest(FPort, "POST", "/appserver/tunnel", prepare,
                    {{"Content-Type", "application/json"}, {"X-AppServer-Session", session}});
    EXPECT_EQ(response.Status, 200);
    EXPECT_NE(SessionIdOf(response), session);
  }
}

TEST_F(WebConcurrency, RequestsArrivingWhileModulesAreFreedGetServiceUnavailable) {
  auto slow = std::async(std::launch::async, [] {
    TWebRequest request = MakeWebRequest("GET", "/appserver/rest/TEcho/Sleep/300");
    TWebResponse response;
    WebRequestHandler()->HandleRequest(request, response);
    return response.StatusCode;
  });
  ASSERT_TRUE(WaitFor([] { return WebRequestHandlerInstance().GetModuleCount() >= 1; }));
  auto freeing = std::async(std::launch::async, [] { WebRequestHandler()->FreeWebModules(); });
  // Asks until the first 503. Requests that come before the freeing takes effect may still be
  // served, so a single request would prove nothing.
  EXPECT_TRUE(WaitFor([] {
    TWebRequest request = MakeWebRequest("GET", "/appserver/rest/TEcho/Echo/x");
    TWebResponse response;
    WebRequestHandler()->HandleRequest(request, response);
    return response.StatusCode == 503;
  }));
  freeing.get();
  // The request that began before the freeing is served to its end, although new ones are refused.
  EXPECT_EQ(slow.get(), 200);
  EXPECT_EQ(WebRequestHandlerInstance().GetModuleCount(), 0u);
  WebRequestHandler()->SetWebModuleClass(AppServerWebModuleClass);
  EXPECT_EQ(Get("/appserver/rest/TEcho/Echo/back").Status, 200);
}

TEST_F(WebConcurrency, AModuleStillServingWhenTheModulesAreFreedIsFreedByItsRequest) {
  TWebRequestHandler& handler = WebRequestHandlerInstance();
  auto slow = std::async(std::launch::async, [] {
    TWebRequest request = MakeWebRequest("GET", "/appserver/rest/TEcho/Sleep/400");
    TWebResponse response;
    WebRequestHandler()->HandleRequest(request, response);
    return response;
  });
  ASSERT_TRUE(WaitFor([&] { return handler.GetModuleCount() >= 1; }));
  // Returns while the request is still asleep, so the count on the next line must be read within
  // the 400 ms of that sleep.
  handler.FreeWebModules();
  EXPECT_EQ(handler.GetModuleCount(), 1u);  // the busy one, left to its request
  const TWebResponse response = slow.get();
  EXPECT_EQ(response.StatusCode, 200);
  EXPECT_EQ(response.Content, R"({"result":[]})");
  // No waiting is needed: the request gives up its module before HandleRequest returns, and the
  // future is ready after that.
  EXPECT_EQ(handler.GetModuleCount(), 0u);
  handler.SetWebModuleClass(AppServerWebModuleClass);
}

TEST_F(WebConcurrency, NoModuleGivenBackWhileTheModulesAreFreedStaysInThePool) {
  // Request threads give their modules back without a lock while the
  // modules are freed, round after round: none may stay behind in the pool.
  TWebRequestHandler& handler = WebRequestHandlerInstance();
  constexpr int Threads = 4;
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> served{0};
    std::vector<std::future<bool>> requests;
    for (int thread = 0; thread < Threads; ++thread) {
      requests.push_back(std::async(std::launch::async, [&] {
        // Until the first refusal, which comes once the modules are freed.
        for (;;) {
          TWebRequest request = MakeWebRequest("GET", "/appserver/rest/TEcho/Echo/x");
          TWebResponse response;
          handler.HandleRequest(request, response);
          // A 503 is the expected end of the loop. Any other failure returns false and is reported
          // by the round.
          if (response.StatusCode == 503) return true;
          if (response.StatusCode != 200) return false;
          ++served;
        }
      }));
    }
    // At least 16 requests must have been served, so the modules are freed in the middle of
    // traffic and not before it starts.
    ASSERT_TRUE(WaitFor([&] { return served >= 4 * Threads; }));
    handler.FreeWebModules();
    // All threads must have finished before the count is read, since a module still in use would
    // be counted too.
    for (auto& answered : requests) EXPECT_TRUE(answered.get()) << "a request failed otherwise than with 503";
    ASSERT_EQ(handler.GetModuleCount(), 0u) << "in round " << round;
    // Without the class the next round would get 503 at once, and served would never reach 16.
    handler.SetWebModuleClass(AppServerWebModuleClass);
  }
  EXPECT_EQ(Get("/appserver/rest/TEcho/Echo/back").Status, 200);
}

}  // namespace
