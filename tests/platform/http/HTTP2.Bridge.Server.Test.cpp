// HTTP/2 by prior knowledge (h2c) on the server's plain port, over real
// loopback, driven by an independent implementation (python3-h2, through
// HTTP2.Client.py) and by nghttp2's own client and load generator: the
// answers as HTTP/1.1 gives them, the calls of one connection at once, the
// attacks that end a connection, and the server serving on after each.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "framework/Process.End.h"
#include "platform/http/HTTP.Bridge.Server.h"
#include "tests/platform/http/Test.Web.Request.Handler.h"
#include "tests/platform/http/support/HTTP.Tls.Test.Client.h"
#include "tests/support/Child.Process.h"
#include "tests/support/Http.Test.Client.h"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The protocol and path of every answer, as the access log is told them.
class TRecordingObserver final : public IHTTPExchangeObserver {
 public:
  void OnExchange(const THTTPExchange& aExchange) noexcept override {
    std::lock_guard lock(FMutex);
    FSeen.push_back(std::string(aExchange.Protocol) + " " + std::string(aExchange.Path));
  }
  std::vector<std::string> Seen() const {
    std::lock_guard lock(FMutex);
    return FSeen;
  }

 private:
  mutable std::mutex FMutex;
  std::vector<std::string> FSeen;
};

class THTTP2Test : public ::testing::Test {
 protected:
  THTTP2Test() {
    FServer.SetDefaultPort(0);
    FServer.GetLimits().IoThreads = 2;
    FServer.GetLimits().ResponseDeadline = 500ms;
  }
  ~THTTP2Test() override {
    FHandler.OpenGate();
    FServer.SetActive(false);
    EXPECT_TRUE(WaitFor([] { return TThreadsLeftRunning::Count() == 0; })) << "a call left running never returned";
  }

  std::uint16_t Start() {
    FServer.SetActive(true);
    return FServer.GetListeningPort();
  }

  // Starts the python3-h2 client with aArguments after the port.
  std::unique_ptr<TChildProcess> StartClient(std::uint16_t aPort, const std::vector<std::string>& aArguments) {
    std::vector<std::string> arguments{APPSERVER_HTTP2_CLIENT, std::to_string(aPort)};
    arguments.insert(arguments.end(), aArguments.begin(), aArguments.end());
    return std::make_unique<TChildProcess>(APPSERVER_SYSTEM_PYTHON, arguments);
  }

  // What the client printed once it ended.
  static json::object Finish(TChildProcess& aClient) {
    const auto exitCode = aClient.WaitForExit(60s);
    EXPECT_EQ(exitCode, 0) << aClient.StandardError();
    const auto output = aClient.StandardOutput();
    // The document is the last line.
    const auto start = output.rfind('\n', output.size() >= 2 ? output.size() - 2 : 0);
    return json::parse(start == std::string::npos ? output : output.substr(start + 1)).as_object();
  }

  json::object Run(std::uint16_t aPort, const std::vector<std::string>& aArguments) {
    return Finish(*StartClient(aPort, aArguments));
  }

  // aRequests on one connection, all sent before any answer is read.
  json::array Ask(std::uint16_t aPort, const json::array& aRequests) {
    return Run(aPort, {"requests", json::serialize(aRequests)})["answers"].as_array();
  }

  // The server still serves others: an HTTP/1.1 client and an HTTP/2 one.
  void ExpectServing(std::uint16_t aPort) {
    EXPECT_EQ(HttpRequest(aPort, "GET", "/status/204").Status, 204);
    const auto answers = Ask(aPort, {json::object{{"path", "/status/204"}}});
    EXPECT_EQ(answers.at(0).at("status"), 204);
  }

  TTestWebRequestHandler FHandler;
  TRecordingObserver FObserver;
  THTTPBridgeServer FServer{FHandler, nullptr, &FObserver, std::make_shared<TTestCrossOriginPolicy>()};
};

std::string Text(const json::value& aValue) { return std::string(aValue.as_string()); }

TEST_F(THTTP2Test, StreamsAreAnsweredAsHTTP11RequestsAre) {
  const auto port = Start();
  const json::array requests{
      json::object{{"path", "/echo/a?b=c"}, {"headers", json::object{{"x-test", "1"}}}},
      json::object{{"method", "POST"}, {"path", "/body"}, {"body", "posted"}},
      json::object{{"path", "/status/404"}},
      json::object{{"method", "HEAD"}, {"path", "/bytes/2000"}},
      json::object{{"path", "/json/5000"}, {"headers", json::object{{"accept-encoding", "gzip"}}}},
      json::object{{"method", "POST"}, {"path", "/body"}, {"body", "x"},
                   {"headers", json::object{{"content-encoding", "gzip"}}}},
      json::object{{"path", "/throw"}},
  };
  const auto answers = Ask(port, requests);
  ASSERT_EQ(answers.size(), requests.size());

  const auto& echo = answers[0].as_object();
  EXPECT_EQ(echo.at("status"), 200);
  const auto described = json::parse(Text(echo.at("body"))).as_object();
  EXPECT_EQ(described.at("method"), "GET");
  EXPECT_EQ(described.at("path"), "/echo/a");
  EXPECT_EQ(described.at("query"), "b=c");
  EXPECT_EQ(described.at("client"), "127.0.0.1");
  const auto headers = json::serialize(described.at("headers"));
  EXPECT_NE(headers.find("x-test"), std::string::npos) << headers;
  EXPECT_NE(headers.find("127.0.0.1"), std::string::npos) << "the authority stands for Host: " << headers;
  EXPECT_EQ(echo.at("headers").at("x-cross-origin"), "answer");

  EXPECT_EQ(answers[1].at("status"), 200);
  EXPECT_EQ(answers[1].at("body"), "posted");
  EXPECT_EQ(answers[2].at("status"), 404);

  const auto& head = answers[3].as_object();
  EXPECT_EQ(head.at("status"), 200);
  EXPECT_EQ(head.at("headers").at("content-length"), "2000");
  EXPECT_EQ(head.at("body"), "");

  const auto& coded = answers[4].as_object();
  EXPECT_EQ(coded.at("headers").at("content-encoding"), "gzip");
  EXPECT_EQ(coded.at("headers").at("vary"), "Accept-Encoding");

  const auto& refused = answers[5].as_object();
  EXPECT_EQ(refused.at("status"), 415);
  EXPECT_NE(Text(refused.at("body")).find("Content-Encoding 'gzip'"), std::string::npos);
  EXPECT_EQ(refused.at("headers").at("x-cross-origin"), "own /body");

  EXPECT_EQ(answers[6].at("status"), 500);
  EXPECT_NE(Text(answers[6].at("body")).find("\"error\""), std::string::npos);

  const auto seen = FObserver.Seen();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "HTTP/2.0 /echo/a"), seen.end());
  EXPECT_EQ(HttpRequest(port, "GET", "/status/204").Status, 204);
  EXPECT_EQ(FObserver.Seen().back(), "HTTP/1.1 /status/204");
}

// A page's 20 calls at once on one connection run at once: each waits at
// the gate until all 20 are there.
TEST_F(THTTP2Test, CallsOfOneConnectionRunAtOnce) {
  const auto port = Start();
  FHandler.CloseGate();
  json::array requests;
  for (int index = 0; index < 20; ++index) requests.push_back(json::object{{"path", "/block"}});
  auto client = StartClient(port, {"requests", json::serialize(requests)});
  EXPECT_TRUE(WaitFor([&] { return FHandler.GetWaiting() == 20; }, 20s)) << FHandler.GetWaiting() << " waiting";
  FHandler.OpenGate();
  const auto answers = Finish(*client)["answers"].as_array();
  ASSERT_EQ(answers.size(), 20u);
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.at("status"), 200);
    EXPECT_EQ(answer.at("body"), "released");
  }
}

// A call counts against its client's share of the request threads while it
// runs on one, not while it waits for one: quick calls on a connection's
// hundred streams are served whole at a share far below them, and calls
// that hold their threads get 503 past it, as over HTTP/1.1.
TEST_F(THTTP2Test, TheClientsShareCountsTheCallsOnThreads) {
  FServer.GetLimits().MaxWorkersPerClient = 4;
  const auto port = Start();
  const auto load = RunProgram(APPSERVER_H2LOAD, {"-n", "4000", "-c", "4", "-m", "100",
                                                  "http://127.0.0.1:" + std::to_string(port) + "/status/204"});
  EXPECT_NE(load.Output.find("4000 2xx, 0 3xx, 0 4xx, 0 5xx"), std::string::npos) << load.Output;

  FHandler.CloseGate();
  json::array requests;
  for (int index = 0; index < 20; ++index) requests.push_back(json::object{{"path", "/block"}});
  auto client = StartClient(port, {"requests", json::serialize(requests)});
  // Four calls hold their threads; the pool lends the lane threads for the
  // others, which find the client at its share.
  const auto refused = [&] {
    return FServer.GetStatistics().Snapshot().Refusals[static_cast<std::size_t>(THTTPRefusal::ClientShare)];
  };
  EXPECT_TRUE(WaitFor([&] { return refused() == 16; }, 20s)) << refused() << " refused";
  EXPECT_EQ(FHandler.GetWaiting(), 4u);
  FHandler.OpenGate();
  std::map<std::int64_t, int> statuses;
  const auto result = Finish(*client);
  for (const auto& answer : result.at("answers").as_array()) ++statuses[answer.at("status").as_int64()];
  EXPECT_EQ(statuses, (std::map<std::int64_t, int>{{200, 4}, {503, 16}}));
}

struct TAttack {
  const char* Name;
  // How the connection ends: GOAWAY with this code, or the stream reset
  // with it (the connection staying open).
  std::optional<std::int64_t> GoAway;
  std::optional<std::int64_t> StreamReset;
};

constexpr std::int64_t EnhanceYourCalm = 0xb;
constexpr std::int64_t Cancel = 0x8;

class THTTP2AttackTest : public THTTP2Test, public ::testing::WithParamInterface<TAttack> {};

TEST_P(THTTP2AttackTest, EndsTheConnectionAndTheServerServesOn) {
  const auto port = Start();
  const TAttack& attack = GetParam();
  auto result = Run(port, {"attack", attack.Name});
  if (attack.GoAway) {
    ASSERT_TRUE(result["ended"].is_object()) << json::serialize(result);
    EXPECT_EQ(result["ended"].at("goaway"), *attack.GoAway) << json::serialize(result);
  }
  if (attack.StreamReset) {
    EXPECT_EQ(result["answers"].at(0).at("reset"), *attack.StreamReset) << json::serialize(result);
  }
  ExpectServing(port);
}

INSTANTIATE_TEST_SUITE_P(Attacks, THTTP2AttackTest,
                         ::testing::Values(TAttack{"rapid-reset", EnhanceYourCalm, {}},
                                           TAttack{"continuation-flood", EnhanceYourCalm, {}},
                                           TAttack{"hpack-bomb", EnhanceYourCalm, {}},
                                           TAttack{"ping-flood", EnhanceYourCalm, {}},
                                           TAttack{"settings-flood", EnhanceYourCalm, {}},
                                           TAttack{"empty-data-flood", EnhanceYourCalm, {}},
                                           TAttack{"window-zero", {}, Cancel}),
                         [](const auto& aInfo) {
                           std::string name = aInfo.param.Name;
                           std::erase(name, '-');
                           return name;
                         });

TEST_F(THTTP2Test, TheHeaderListPastTheLimitIsAnswered431) {
  const auto port = Start();
  const auto result = Run(port, {"attack", "hpack-bomb"});
  EXPECT_EQ(result.at("answers").at(0).at("status"), 431) << json::serialize(result);
}

// nghttp2's own client and its load generator, 100 streams a connection.
TEST_F(THTTP2Test, NghttpAndH2loadAreServed) {
  const auto port = Start();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const auto get = RunProgram(APPSERVER_NGHTTP, {"-n", "-s", base + "/echo"});
  EXPECT_EQ(get.ExitCode, 0) << get.Output << get.Errors;
  const auto load = RunProgram(APPSERVER_H2LOAD, {"-n", "2000", "-c", "2", "-m", "100", base + "/status/204"});
  EXPECT_EQ(load.ExitCode, 0) << load.Errors;
  EXPECT_NE(load.Output.find("2000 succeeded, 0 failed"), std::string::npos) << load.Output;
}

// No h2c upgrade: the request is answered as HTTP/1.1, its Upgrade ignored.
TEST_F(THTTP2Test, AnUpgradeToH2cIsAnsweredAsHTTP11) {
  const auto port = Start();
  const auto answer = HttpRequest(port, "GET", "/status/204", {},
                                  {{"Connection", "Upgrade, HTTP2-Settings"}, {"Upgrade", "h2c"},
                                   {"HTTP2-Settings", "AAMAAABkAARAAAAAAAIAAAAA"}});
  EXPECT_EQ(answer.Status, 204);
  EXPECT_EQ(answer.Header("upgrade"), "");
}

TEST_F(THTTP2Test, WithoutHttp2ThePrefaceIsRefusedAsHTTP11) {
  FServer.GetLimits().Http2 = false;
  const auto port = Start();
  const auto answer = HttpRawExchange(port, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
}

// Over TLS, ALPN "h2" makes a connection HTTP/2, for nghttp2's clients as
// for any other; with HTTP/2 off, ALPN agrees on http/1.1.
TEST_F(THTTP2Test, TlsOffersH2ByAlpn) {
  TTestCertificateAuthority authority;
  FServer.SetDefaultTlsPort(0);
  FServer.SetTlsCredentials(authority.Issue("h2"));
  Start();
  const auto port = FServer.GetListeningTlsPort();
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  const auto got = RunProgram(APPSERVER_NGHTTP, {"-v", base + "/echo/tls"});
  EXPECT_EQ(got.ExitCode, 0) << got.Errors;
  EXPECT_NE(got.Output.find("The negotiated protocol: h2"), std::string::npos) << got.Output;
  EXPECT_NE(got.Output.find(":status: 200"), std::string::npos) << got.Output;
  const auto load = RunProgram(APPSERVER_H2LOAD, {"-n", "1000", "-c", "2", "-m", "20", base + "/status/204"});
  EXPECT_NE(load.Output.find("1000 succeeded, 0 failed"), std::string::npos) << load.Output << load.Errors;
  EXPECT_EQ(TTlsTestClient(port, authority.GetAuthorityFile(), {"h2", "http/1.1"}).GetProtocol(), "h2");
  FServer.SetActive(false);
  FServer.GetLimits().Http2 = false;
  Start();
  TTlsTestClient plain(FServer.GetListeningTlsPort(), authority.GetAuthorityFile(), {"h2", "http/1.1"});
  EXPECT_EQ(plain.GetProtocol(), "http/1.1");
  EXPECT_EQ(plain.Get("/status/204").Status, 204);
}

// A stop sends GOAWAY; the call in flight still gets its answer, within the grace.
TEST_F(THTTP2Test, AStopLetsTheCallInFlightAnswer) {
  const auto port = Start();
  FHandler.CloseGate();
  auto client = StartClient(port, {"through-goaway", "/block"});
  ASSERT_TRUE(WaitFor([&] { return FHandler.GetWaiting() == 1; }));
  std::thread stopper([&] { FServer.SetActive(false); });
  EXPECT_TRUE(client->WaitForOutput("goaway 0"));
  FHandler.OpenGate();
  stopper.join();
  const auto result = Finish(*client);
  EXPECT_EQ(result.at("answers").at(0).at("status"), 200) << json::serialize(result);
  EXPECT_EQ(result.at("answers").at(0).at("body"), "released") << json::serialize(result);
}

}  // namespace
