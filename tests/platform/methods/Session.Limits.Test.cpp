// The session limits as a client meets them over real HTTP on loopback: a
// flood of anonymous requests against a session in use, and the bound on
// prepared commands. The limits are set small through the session manager,
// so that a flood of a few thousand requests fills the table many times.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/methods/Session.Manager.h"
#include "tests/web/Web.Test.Packages.h"
#include "web/AppServer.WebDispatcher.h"
#include "web/WebBridge.Beast.h"

namespace {

class SessionLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Bridge = std::make_unique<TWebBridge_Beast>(AppServerWebModuleClass, 0); }
  static void TearDownTestSuite() { Bridge.reset(); }

  void TearDown() override {
    FSessions.SetMaxSessions(FMaxSessions);
    FSessions.SetMaxPreparedCommands(FMaxCommands);
    FSessions.TerminateAllSessions();
  }

  static THttpTestResponse Call(const std::string& aMethod, const std::string& aTarget, const std::string& aBody = {},
                                const std::string& aSession = {}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!aSession.empty()) headers.emplace_back("X-AppServer-Session", aSession);
    return HttpRequest(Bridge->GetBridge().GetListeningPort(), aMethod, aTarget, aBody, headers);
  }

  // Sends aCount requests that each start a session, pipelined on a few
  // connections, and returns how many were answered with 200.
  static int Flood(int aCount) {
    constexpr int PerConnection = 200;
    int answered = 0;
    for (int sent = 0; sent < aCount; sent += PerConnection) {
      std::string requests;
      const int batch = std::min(PerConnection, aCount - sent);
      for (int index = 0; index < batch; ++index) {
        requests += "GET /appserver/rest/TEcho/Echo/flood HTTP/1.1\r\nHost: localhost\r\n";
        requests += index + 1 == batch ? "Connection: close\r\n\r\n" : "\r\n";
      }
      const std::string answers = HttpRawExchange(Bridge->GetBridge().GetListeningPort(), requests);
      for (std::size_t at = answers.find("HTTP/1.1 200 "); at != std::string::npos;
           at = answers.find("HTTP/1.1 200 ", at + 1)) {
        ++answered;
      }
    }
    return answered;
  }

  static std::unique_ptr<TWebBridge_Beast> Bridge;
  TSessionManager& FSessions = TSessionManager::Instance();
  const std::size_t FMaxSessions = FSessions.GetMaxSessions();
  const std::size_t FMaxCommands = FSessions.GetMaxPreparedCommands();
};

std::unique_ptr<TWebBridge_Beast> SessionLimits::Bridge;

// A client keeps its orders while another floods the server with requests
// that each start a session: three times as many as the table holds.
TEST_F(SessionLimits, AnAnonymousFloodLeavesASessionInUse) {
  constexpr int MaxSessions = 1600;
  FSessions.SetMaxSessions(MaxSessions);
  const std::string victim = SessionIdOf(Call("POST", "/appserver/rest/TOrders/Add/apple"));
  ASSERT_EQ(victim.size(), 32u);
  ASSERT_EQ(SessionIdOf(Call("POST", "/appserver/rest/TOrders/Add/pear", "", victim)), victim);

  ASSERT_EQ(Flood(3 * MaxSessions), 3 * MaxSessions);
  EXPECT_LE(FSessions.GetSessionCount(), static_cast<std::size_t>(MaxSessions));

  const THttpTestResponse orders = Call("GET", "/appserver/rest/TOrders/List", "", victim);
  EXPECT_EQ(SessionIdOf(orders), victim);
  EXPECT_EQ(orders.Body, R"({"result":[["apple","pear"]]})");
}

TEST_F(SessionLimits, PrepareBeyondTheBoundOnPreparedCommandsIs503) {
  FSessions.SetMaxPreparedCommands(2);
  const std::string prepare = R"({"method":"prepare","params":[1,null,"AppServer.ServerMethod","TEcho.Add"]})";
  const std::string session = SessionIdOf(Call("POST", "/appserver/tunnel", prepare));
  ASSERT_EQ(Call("POST", "/appserver/tunnel", prepare, session).Status, 200);

  const THttpTestResponse refused = Call("POST", "/appserver/tunnel", prepare, session);
  EXPECT_EQ(refused.Status, 503) << refused.Body;
  EXPECT_EQ(refused.Header("content-type"), "application/json");
  EXPECT_NE(refused.Body.find("prepared commands"), std::string::npos) << refused.Body;
  EXPECT_EQ(SessionIdOf(refused), session);
  EXPECT_EQ(refused.Header("access-control-allow-origin"), "*");
  // Another session is refused as well: the bound holds for all of them.
  EXPECT_EQ(Call("POST", "/appserver/tunnel", prepare).Status, 503);

  ASSERT_EQ(Call("POST", "/appserver/tunnel", R"({"method":"close","params":[1]})", session).Status, 200);
  EXPECT_EQ(Call("POST", "/appserver/tunnel", prepare, session).Status, 200);
  EXPECT_EQ(Call("POST", "/appserver/tunnel", R"({"method":"execute","params":[2,40,2]})", session).Body,
            R"({"result":[42]})");
}

}  // namespace
