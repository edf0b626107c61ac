// Starting and stopping the bridge: what a stop ends, what a new start
// serves with, and what a failed start leaves alone.
#include <gtest/gtest.h>

#include <memory>

#include "framework/Errors.h"
#include "platform/web/Web.Request.Handler.h"
#include "tests/support/Expect.Raises.h"
#include "tests/web/Web.Test.Packages.h"
#include "web/AppServer.WebDispatcher.h"
#include "web/WebBridge.Beast.h"

namespace {

// An empty aSession sends no session header at all, so the server opens a new session and names it
// in its response, where SessionIdOf reads it. Passing an id from an earlier response asks to go
// on in that session.
THttpTestResponse AddOrder(std::uint16_t aPort, const std::string& aSession) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!aSession.empty()) headers.emplace_back("X-AppServer-Session", aSession);
  return HttpRequest(aPort, "POST", "/appserver/rest/TOrders/Add/item", "", headers);
}

TEST(WebBridgeLifecycle, StartStopAndStartAgainOnTheSamePort) {
  // Port 0 lets the system pick a free port, so the number has to be read back from the bridge
  // before a request can be sent.
  auto bridge = std::make_unique<TWebBridge_Beast>(AppServerWebModuleClass, 0);
  const std::uint16_t port = bridge->GetBridge().GetListeningPort();
  ASSERT_NE(port, 0);
  const THttpTestResponse before = AddOrder(port, {});
  ASSERT_EQ(before.Status, 200) << before.Body;
  const std::string session = SessionIdOf(before);
  EXPECT_GE(WebRequestHandlerInstance().GetModuleCount(), 1u);

  // The destructor does the whole stop before it returns, so the checks below need no waiting: the
  // port is closed, the module pool is empty and the module class is cleared.
  bridge.reset();
  EXPECT_FALSE(PortAcceptsConnections(port));
  EXPECT_EQ(WebRequestHandlerInstance().GetModuleCount(), 0u);
  EXPECT_EQ(WebRequestHandler()->GetWebModuleClass(), nullptr);

  bridge = std::make_unique<TWebBridge_Beast>(AppServerWebModuleClass, port);
  EXPECT_EQ(bridge->GetBridge().GetListeningPort(), port);
  // The old id is sent on purpose. A server that no longer knows it answers 200 under a new id
  // instead of refusing the call.
  const THttpTestResponse after = AddOrder(port, session);
  EXPECT_EQ(after.Status, 200) << after.Body;
  EXPECT_NE(SessionIdOf(after), session);  // sessions ended at the stop
  // Only the item added after the restart counts. Had the first session's instance survived, its
  // item would make this 2.
  EXPECT_EQ(HttpRequest(port, "GET", "/appserver/rest/TOrders/Count", "", {{"X-AppServer-Session", SessionIdOf(after)}})
                .Body,
            R"({"result":[1]})");
}

TEST(WebBridgeLifecycle, ASecondBridgeOnATakenPortFailsAndTheFirstServesOn) {
  TWebBridge_Beast first(AppServerWebModuleClass, 0);
  const std::uint16_t port = first.GetBridge().GetListeningPort();
  const std::string session = SessionIdOf(AddOrder(port, {}));

  // The constructor throws, so the destructor of second never runs. Whatever the failed start
  // touched must be undone by the constructor itself.
  ExpectRaises<EAppServerError>([&] { TWebBridge_Beast second(AppServerWebModuleClass, port); },
                                {std::to_string(port)});

  // Both bridges share one request handler, so a failed start that cleared the module class would
  // silence the first bridge too.
  EXPECT_EQ(WebRequestHandler()->GetWebModuleClass(), AppServerWebModuleClass);
  const THttpTestResponse still = AddOrder(port, session);
  EXPECT_EQ(still.Status, 200);
  EXPECT_EQ(SessionIdOf(still), session);
}

TEST(WebBridgeLifecycle, RefusesPortsOutsideTheTcpRange) {
  // The values just outside 0 to 65535. Cut to 16 bits before the check, -1 would become 65535 and
  // 65536 would become 0, both acceptable ports.
  for (int port : {-1, 65536}) {
    SCOPED_TRACE(port);
    EXPECT_THROW(TWebBridge_Beast(AppServerWebModuleClass, port), EAppServerError);
  }
}

// A port the system refuses: the message says the ways to get it.
// The capability only where it leaves the executable able to start.
TEST(WebBridgeLifecycle, ThePermissionAdviceNamesTheServiceTheCapabilityAndAnotherPort) {
  const char* const setcap = "sudo setcap cap_net_bind_service=+ep /usr/lib/appserver/appserver-host";
  for (bool capabilityWorks : {true, false}) {
    SCOPED_TRACE(capabilityWorks);
    const std::string advice = ListenPermissionAdvice("/usr/lib/appserver/appserver-host", capabilityWorks);
    for (const char* expected : {"\"/install\"", "\"/port\""}) {
      EXPECT_NE(advice.find(expected), std::string::npos) << expected << " in: " << advice;
    }
    // Comparing the two booleans tests both cases in one line: the command must be there when the
    // capability works and must be absent when it does not.
    EXPECT_EQ(advice.find(setcap) != std::string::npos, capabilityWorks) << advice;
  }
}

// A port another program listens on: the message says how to serve anyway,
// with an example port other than the taken one.
TEST(WebBridgeLifecycle, ATakenPortSuggestsAnotherOne) {
  TWebBridge_Beast first(AppServerWebModuleClass, 0);
  const std::uint16_t port = first.GetBridge().GetListeningPort();
  EXPECT_EQ(ExpectRaises<EAppServerError>([&] { TWebBridge_Beast second(AppServerWebModuleClass, port); }),
            "Cannot listen on port " + std::to_string(port) +
                ": Address already in use. Another program listens on it; stop that "
                "one, or choose another port with \"/port\" (for example /port 8080).");
  // Port 80 gets 8080 as its example, but 8080 itself must get 8081. The closing parenthesis in
  // the expected text makes sure that the number ends there.
  for (const auto& [taken, example] : {std::pair<std::uint16_t, const char*>{80, "/port 8080)"}, {8080, "/port 8081)"}}) {
    EXPECT_NE(PortTakenAdvice(taken).find(example), std::string::npos) << PortTakenAdvice(taken);
  }
}

TEST(WebBridgeLifecycle, WithoutAModuleClassRequestsGetServiceUnavailable) {
  // A null class does not keep the bridge from starting; it listens and refuses the request with
  // 503.
  TWebBridge_Beast bridge(nullptr, 0);
  const THttpTestResponse response = HttpRequest(bridge.GetBridge().GetListeningPort(), "GET", "/appserver/rest/TEcho/Echo/x");
  EXPECT_EQ(response.Status, 503);
  EXPECT_EQ(response.Header("content-type"), "application/json");
}

// A component class that does not derive from a web module. The bridge accepts it at construction,
// and the mistake shows when a request needs a module.
class TNotAWebModule : public TComponent {};
constexpr TComponentClass NotAWebModuleClass = ComponentClassOf<TNotAWebModule>("TNotAWebModule");

TEST(WebBridgeLifecycle, AModuleClassThatIsNoWebModuleFailsEachRequestClearly) {
  TWebBridge_Beast bridge(&NotAWebModuleClass, 0);
  const THttpTestResponse response = HttpRequest(bridge.GetBridge().GetListeningPort(), "GET", "/appserver/rest/TEcho/Echo/x");
  EXPECT_EQ(response.Status, 500);
  EXPECT_NE(response.Body.find("TNotAWebModule"), std::string::npos) << response.Body;
  // The failed creation must not leave a module counted in the pool.
  EXPECT_EQ(WebRequestHandlerInstance().GetModuleCount(), 0u);
}

}  // namespace
