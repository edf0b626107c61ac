// The HTTP connection over a fake stream: requests split anywhere, partial
// writes, a client that stops reading, the linger, who the client is, the
// answers the server gives by itself, and every operation failing in turn.
// The loopback tests cover the same connection over sockets.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "platform/http/HTTP.Connection.Impl.h"
#include "tests/platform/http/HTTP.Test.Connection.h"
#include "tests/platform/http/Test.Web.Request.Handler.h"
#include "tests/platform/http/support/HTTP.Fake.Stream.h"

using namespace std::chrono_literals;

namespace {

class THTTPConnectionTest : public ::testing::Test {
 protected:
  // A connection still open ends with a reset from the client.
  void TearDown() override { EndConnection(); }

  // Builds the connection over a fresh wire and lets it start reading.
  void Start() {
    Open();
    Run();
  }

  // Builds the connection over a fresh wire; it starts reading once the
  // context runs.
  void Open() {
    EndConnection();
    FRegistry = std::make_unique<THTTPConnectionRegistry>(FHandler, FLimits, std::make_shared<THTTPServerStatistics>(),
                                                          nullptr, FCrossOrigin);
    FWire = std::make_shared<THTTPFakeWire>(boost::asio::make_strand(FContext));
    auto connection = std::make_shared<THTTPConnection<THTTPFakeStream>>(THTTPFakeStream(FWire), *FRegistry, FPeer);
    connection->Start();
    FConnection = connection;
  }

  // Runs what is ready, without waiting for a deadline.
  void Run() {
    FContext.restart();
    FContext.poll();
  }

  // Runs until aDone holds or aTimeout passes, deadlines included.
  bool RunUntil(const std::function<bool()>& aDone, std::chrono::milliseconds aTimeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + aTimeout;
    while (!aDone() && std::chrono::steady_clock::now() < end) {
      FContext.restart();
      FContext.run_one_for(10ms);
    }
    return aDone();
  }

  // The connection has closed and let go of everything it held.
  bool Ended() const { return FConnection.expired(); }

  void EndConnection() {
    if (FWire) {
      FWire->Reset();
      Run();
      EXPECT_TRUE(Ended()) << "a reset left the connection alive";
    }
  }

  std::vector<THttpTestResponse> TakeResponses() { return ParseResponses(FWire->TakeReceived()); }

  // The one answer to aBytes on a fresh connection, the server stopping or not.
  THttpTestResponse OnlyAnswerTo(const std::string& aBytes, bool aStopping) {
    Start();
    if (aStopping) {
      FRegistry->SetStopping();
    }
    FWire->Send(aBytes);
    Run();
    const auto responses = TakeResponses();
    EXPECT_EQ(responses.size(), 1u);
    return responses.empty() ? THttpTestResponse() : responses.front();
  }

  boost::asio::io_context FContext;
  TTestWebRequestHandler FHandler;
  const std::shared_ptr<const TTestCrossOriginPolicy> FCrossOrigin = std::make_shared<TTestCrossOriginPolicy>();
  THTTPServerLimits FLimits;
  boost::asio::ip::address FPeer = boost::asio::ip::make_address("127.0.0.1");
  std::unique_ptr<THTTPConnectionRegistry> FRegistry;
  std::shared_ptr<THTTPFakeWire> FWire;
  std::weak_ptr<THTTPConnection<THTTPFakeStream>> FConnection;
};

// Three pipelined requests, the last one ending the connection.
const std::string ThreeRequests =
    RawRequest("POST", "/body", {}, "first") +
    "POST /body HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nsecond\r\n0\r\n\r\n" +
    RawRequest("POST", "/body", "Connection: close\r\n", "third");

}  // namespace

TEST_F(THTTPConnectionTest, RequestsSplitAnywhereGetTheSameAnswers) {
  for (const std::size_t chunkSize : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64},
                                      ThreeRequests.size()}) {
    SCOPED_TRACE(chunkSize);
    Start();
    for (std::size_t offset = 0; offset < ThreeRequests.size(); offset += chunkSize) {
      FWire->Send(std::string_view(ThreeRequests).substr(offset, chunkSize));
      Run();
    }
    const auto responses = TakeResponses();
    ASSERT_EQ(responses.size(), 3u);
    EXPECT_EQ(responses[0].Body, "first");
    EXPECT_EQ(responses[1].Body, "second");
    EXPECT_EQ(responses[2].Body, "third");
    EXPECT_EQ(responses[2].Header("connection"), "close");
    // The answer that ends the connection is followed by a linger, which
    // ends with the client.
    EXPECT_TRUE(FWire->IsSendShutDown());
    EXPECT_FALSE(Ended());
    FWire->ShutdownSend();
    Run();
    EXPECT_TRUE(Ended());
  }
}

TEST_F(THTTPConnectionTest, FastPathCostsOneReadAndOneWritePerRequest) {
  Start();
  constexpr std::size_t kRequests = 10;
  for (std::size_t index = 0; index < kRequests; ++index) {
    FWire->Send(RawRequest("POST", "/body", {}, std::to_string(index)));
    Run();
    const auto responses = TakeResponses();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].Body, std::to_string(index));
  }
  // One read per request, and the one now waiting for the next.
  EXPECT_EQ(FWire->GetReadCount(), kRequests + 1);
  EXPECT_EQ(FWire->GetWriteCount(), kRequests);
}

// A connection without a request for a while gives its read buffer back and
// waits for readability alone: the next request is still answered, and the
// keep-alive deadline still ends the connection.
TEST_F(THTTPConnectionTest, AnIdleConnectionParksAndKeepsItsDeadline) {
  if (!HTTPIdleParkAfter) {
    GTEST_SKIP() << "connections do not park on this platform";
  }
  FLimits.KeepAliveIdle = 1500ms;
  Start();
  for (const std::string body : {"one", "two"}) {
    EXPECT_TRUE(RunUntil([&] { return FWire->IsWaitingReadable(); }));
    FWire->Send(RawRequest("POST", "/body", {}, body));
    Run();
    const auto responses = TakeResponses();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].Body, body);
  }
  const auto idleSince = std::chrono::steady_clock::now();
  EXPECT_TRUE(RunUntil([&] { return Ended(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - idleSince, 1400ms);
}

TEST_F(THTTPConnectionTest, PartialWritesDeliverWholeResponses) {
  // An answer larger than the byte limit still goes out whole, and the
  // next request is read once it has.
  FLimits.PipelineByteLimit = 100;
  const std::string body(20000, 'b');
  for (const std::size_t limit : {std::size_t{1}, std::size_t{13}, std::size_t{4096}}) {
    SCOPED_TRACE(limit);
    Start();
    FWire->SetWriteLimit(limit);
    FWire->Send(RawRequest("POST", "/body", {}, body) + RawRequest("POST", "/body", {}, "after"));
    Run();
    const auto responses = TakeResponses();
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0].Body, body);
    EXPECT_EQ(responses[1].Body, "after");
    EXPECT_FALSE(Ended());
  }
}

TEST_F(THTTPConnectionTest, AClientThatStopsReadingPausesThePipeline) {
  FLimits.PipelineLimit = 2;
  Start();
  FWire->SetReceiveWindow(0);
  std::string requests;
  constexpr int kRequests = 6;
  for (int index = 0; index < kRequests; ++index) {
    requests += RawRequest("POST", "/body", {}, "request " + std::to_string(index));
  }
  FWire->Send(requests);
  Run();
  // Both waiting answers are blocked; the rest of the pipeline is not even handled.
  EXPECT_EQ(FHandler.GetHandled(), 2u);
  EXPECT_TRUE(FWire->TakeReceived().empty());

  // The client reads again, a little at a time: everything is answered, in order.
  FWire->SetReceiveWindow(100);
  std::string received;
  ASSERT_TRUE(RunUntil([&] {
    received += FWire->TakeReceived();
    return ParseResponses(received).size() == kRequests;
  }));
  const auto responses = ParseResponses(received);
  for (int index = 0; index < kRequests; ++index) {
    EXPECT_EQ(responses[index].Body, "request " + std::to_string(index));
  }
  EXPECT_EQ(FHandler.GetHandled(), static_cast<std::size_t>(kRequests));
  EXPECT_FALSE(Ended());
}

TEST_F(THTTPConnectionTest, AClientThatNeverReadsIsCutOffAfterTheResponseDeadline) {
  FLimits.ResponseDeadline = 50ms;
  Start();
  FWire->SetReceiveWindow(10);
  FWire->Send(RawRequest("POST", "/body", {}, std::string(1000, 'x')));
  Run();
  EXPECT_FALSE(Ended());
  EXPECT_TRUE(RunUntil([&] { return Ended(); }));
  EXPECT_TRUE(FWire->IsClosed());
}

TEST_F(THTTPConnectionTest, LingerDropsWhatTheClientStillSendsThenCloses) {
  FLimits.Linger = 50ms;
  Start();
  FWire->Send(RawRequest("GET", "/status/200", "Connection: close\r\n"));
  Run();
  EXPECT_EQ(TakeResponses().size(), 1u);
  EXPECT_TRUE(FWire->IsSendShutDown());
  FWire->Send(RawRequest("GET", "/status/200"));
  Run();
  EXPECT_EQ(FHandler.GetHandled(), 1u);
  EXPECT_TRUE(RunUntil([&] { return Ended(); }));
  EXPECT_TRUE(FWire->TakeReceived().empty());
}

// Fails the first operation, then the second, and so on, until the whole
// exchange runs without a failure: each time the connection must end and
// let go of everything, without a deadline having to step in.
TEST_F(THTTPConnectionTest, EveryFailingOperationEndsTheConnectionCleanly) {
  const std::string requests = RawRequest("POST", "/body", "Expect: 100-continue\r\n", "one") + ThreeRequests;
  for (std::size_t failAfter = 0;; ++failAfter) {
    SCOPED_TRACE(failAfter);
    ASSERT_LT(failAfter, 500u) << "the exchange never ran without a failure";
    Start();
    FWire->FailAfter(failAfter);
    FWire->SetWriteLimit(40);
    FWire->SetReceiveWindow(100);
    std::string received;
    for (std::size_t offset = 0; offset < requests.size(); offset += 50) {
      FWire->Send(std::string_view(requests).substr(offset, 50));
      Run();
      received += FWire->TakeReceived();
      Run();
    }
    FWire->ShutdownSend();
    for (int round = 0; round < 20 && !Ended(); ++round) {
      received += FWire->TakeReceived();
      Run();
    }
    EXPECT_TRUE(Ended());
    if (!FWire->HasFailed()) {
      // 100 Continue and the four answers.
      EXPECT_EQ(ParseResponses(received).size(), 5u);
      break;
    }
  }
}

// Beast 1.81 asserts on a last chunk split across reads ("n >= 5" in its
// parser): builds with assertions would abort on a valid request.
TEST_F(THTTPConnectionTest, ALastChunkSplitAcrossReadsIsRead) {
  const std::string head = "POST /body HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct {
    const char* Name;
    std::string Chunks;
    std::string Body;
  } cases[] = {
      {"the last chunk alone", "0\r\n\r\n", ""},
      {"the last chunk after another", "3\r\nabc\r\n0\r\n\r\n", "abc"},
      {"the last chunk with an extension and a trailer", "3\r\nabc\r\n0;end=1\r\nX-Trailer: x\r\n\r\n", "abc"},
  };
  const auto expectBody = [&](const std::vector<std::string>& aReads, const std::string& aBody) {
    Start();
    FWire->Send(head);
    for (const auto& read : aReads) {
      FWire->Send(read);
      Run();
    }
    const auto responses = TakeResponses();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].Status, 200);
    EXPECT_EQ(responses[0].Body, aBody);
  };
  for (const auto& testCase : cases) {
    const std::string& chunks = testCase.Chunks;
    for (std::size_t split = 1; split < chunks.size(); ++split) {
      SCOPED_TRACE(std::string(testCase.Name) + ", split after byte " + std::to_string(split));
      expectBody({chunks.substr(0, split), chunks.substr(split)}, testCase.Body);
    }
    SCOPED_TRACE(std::string(testCase.Name) + ", a byte at a time");
    std::vector<std::string> bytes;
    for (const char byte : chunks) {
      bytes.emplace_back(1, byte);
    }
    expectBody(bytes, testCase.Body);
  }
}

TEST_F(THTTPConnectionTest, TheClientIsThePeerUnlessATrustedProxyNamesIt) {
  const std::vector<std::string> proxies = {"10.0.0.1", "10.0.0.2"};
  struct {
    const char* Name;
    const char* Peer;
    std::vector<std::string> TrustedProxies;
    std::string Headers;
    const char* Client;
  } cases[] = {
      {"a peer that is no proxy", "198.51.100.7", proxies, "X-Forwarded-For: 203.0.113.1\r\n", "198.51.100.7"},
      {"an IPv6 peer", "2001:db8::7", {}, "", "2001:db8::7"},
      {"an IPv4-mapped peer", "::ffff:198.51.100.7", {}, "", "198.51.100.7"},
      {"a proxy without the header", "10.0.0.1", proxies, "", "10.0.0.1"},
      {"a proxy naming its client", "10.0.0.1", proxies, "X-Forwarded-For: 203.0.113.1\r\n", "203.0.113.1"},
      {"a proxy reached over IPv4-mapped IPv6", "::ffff:10.0.0.1", proxies, "X-Forwarded-For: 203.0.113.1\r\n",
       "203.0.113.1"},
      {"a proxy listed as IPv4-mapped IPv6", "10.0.0.1", {"::ffff:10.0.0.1"}, "X-Forwarded-For: 203.0.113.1\r\n",
       "203.0.113.1"},
      {"the right-most address that is no proxy", "10.0.0.1", proxies,
       "X-Forwarded-For: 192.0.2.66, 203.0.113.1, 10.0.0.2\r\n", "203.0.113.1"},
      {"several fields are one list", "10.0.0.1", proxies,
       "X-Forwarded-For: 192.0.2.66\r\nx-forwarded-for: 203.0.113.1\r\n", "203.0.113.1"},
      {"every address a proxy", "10.0.0.1", proxies, "X-Forwarded-For: 10.0.0.2, 10.0.0.1\r\n", "10.0.0.2"},
      {"empty list elements", "10.0.0.1", proxies, "X-Forwarded-For: ,203.0.113.1 , ,\r\n", "203.0.113.1"},
      {"IPv4 with a port", "10.0.0.1", proxies, "X-Forwarded-For: 203.0.113.1:4711\r\n", "203.0.113.1"},
      {"IPv6", "10.0.0.1", proxies, "X-Forwarded-For: 2001:DB8:0::1\r\n", "2001:db8::1"},
      {"IPv6 in brackets with a port", "10.0.0.1", proxies, "X-Forwarded-For: [2001:db8::1]:4711\r\n", "2001:db8::1"},
      {"IPv4-mapped IPv6", "10.0.0.1", proxies, "X-Forwarded-For: ::ffff:203.0.113.1\r\n", "203.0.113.1"},
      {"garbage further left is not read", "10.0.0.1", proxies, "X-Forwarded-For: garbage, 203.0.113.1\r\n",
       "203.0.113.1"},
      {"a malformed entry falls back to the proxy", "10.0.0.1", proxies, "X-Forwarded-For: 203.0.113.1, unknown\r\n",
       "10.0.0.1"},
      {"a host name is no address", "10.0.0.1", proxies, "X-Forwarded-For: client.example\r\n", "10.0.0.1"},
      {"IPv4 in brackets", "10.0.0.1", proxies, "X-Forwarded-For: [203.0.113.1]\r\n", "10.0.0.1"},
      {"a port that is no number", "10.0.0.1", proxies, "X-Forwarded-For: 203.0.113.1:http\r\n", "10.0.0.1"},
      {"an incomplete IPv4 address", "10.0.0.1", proxies, "X-Forwarded-For: 203.0.113\r\n", "10.0.0.1"},
      {"IPv4 in hexadecimal", "10.0.0.1", proxies, "X-Forwarded-For: 0xCB.0.113.1\r\n", "10.0.0.1"},
      {"IPv6 with a zone", "10.0.0.1", proxies, "X-Forwarded-For: fe80::1%1\r\n", "10.0.0.1"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    FLimits.TrustedProxies = testCase.TrustedProxies;
    FPeer = boost::asio::ip::make_address(testCase.Peer);
    Start();
    FWire->Send(RawRequest("GET", "/echo", testCase.Headers));
    Run();
    const auto responses = TakeResponses();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(boost::json::parse(responses[0].Body).at("client").as_string(), testCase.Client);
  }
}

TEST_F(THTTPConnectionTest, UnsentAnswersBeyondTheByteLimitPauseThePipeline) {
  FLimits.PipelineByteLimit = 3000;
  Start();
  FWire->SetReceiveWindow(0);
  const std::string body(1000, 'b');
  constexpr std::size_t kRequests = 8;
  std::string requests;
  for (std::size_t index = 0; index < kRequests; ++index) {
    requests += RawRequest("POST", "/body", {}, body);
  }
  FWire->Send(requests);
  Run();
  // Three answers of some 1100 bytes each go beyond 3000 bytes; the fourth
  // request waits, although PipelineLimit would let it be handled.
  EXPECT_EQ(FHandler.GetHandled(), 3u);

  // As the client reads, the rest is answered, in order.
  FWire->SetReceiveWindow(500);
  std::string received;
  ASSERT_TRUE(RunUntil([&] {
    received += FWire->TakeReceived();
    return ParseResponses(received).size() == kRequests;
  }));
  for (const auto& response : ParseResponses(received)) {
    EXPECT_EQ(response.Body, body);
  }
}

// Every answer goes to the cross-origin policy once: the handler's with its
// request, the server's own with the path as far as it was read.
TEST_F(THTTPConnectionTest, EveryAnswerGoesToTheCrossOriginPolicyOnce) {
  FLimits.HeaderLimit = 1024;
  FLimits.BodyLimit = 100;
  const std::string big(2000, 'x');
  struct {
    const char* Name;
    std::string Bytes;
    int Status;
    const char* Applied;
    bool Stopping = false;
  } cases[] = {
      {"the handler's answer", RawRequest("GET", "/echo"), 200, "answer"},
      {"the handler's error", RawRequest("GET", "/status/404"), 404, "answer"},
      {"413", RawRequest("POST", "/rest/C/M", {}, big), 413, "own /rest/C/M"},
      {"431 after the request line", "GET /tunnel HTTP/1.1\r\nHost: a\r\nX-Big: " + big + "\r\n\r\n", 431, "own /tunnel"},
      {"431 in the absolute form", "GET http://a/rest/C/M HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n", 431, "own /rest/C/M"},
      {"431 before the target ends", "GET /rest/" + big, 431, "own, no path"},
      {"400 for an invalid Host", "GET /rest/C/M HTTP/1.1\r\nHost: a b c\r\n\r\n", 400, "own /rest/C/M"},
      {"400 for a malformed field", "GET /tunnel HTTP/1.1\r\nHost: a\r\nNo Field\r\n\r\n", 400, "own /tunnel"},
      {"400 for a malformed request line", "GET\r\nHost: a\r\n\r\n", 400, "own, no path"},
      {"501 for a coding", "POST /tunnel HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501,
       "own /tunnel"},
      {"500 when the handler raises", RawRequest("GET", "/throw"), 500, "own /throw"},
      {"503 while stopping", RawRequest("GET", "/rest/C/M"), 503, "own /rest/C/M", true},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    const auto response = OnlyAnswerTo(testCase.Bytes, testCase.Stopping);
    EXPECT_EQ(response.Status, testCase.Status);
    EXPECT_EQ(response.Header("x-cross-origin"), testCase.Applied);
  }
}

TEST_F(THTTPConnectionTest, AStopAnswersItsNamedPathsWithTheirBodies) {
  const std::string stopping = R"({"status":"stopping"})";
  FLimits.StopAnswers = {{"/health", stopping}};
  struct {
    const char* Name;
    std::string Bytes;
    bool Stopping;
    int Status;
    bool NamedBody;  // else the server's error, or the handler's answer
  } cases[] = {
      {"the named path", RawRequest("GET", "/health"), true, 503, true},
      {"the named path with a query", RawRequest("GET", "/health?verbose"), true, 503, true},
      {"a path that only starts like it", RawRequest("GET", "/healthy"), true, 503, false},
      {"the named path while serving", RawRequest("GET", "/health"), false, 404, false},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    const auto response = OnlyAnswerTo(testCase.Bytes, testCase.Stopping);
    EXPECT_EQ(response.Status, testCase.Status);
    EXPECT_EQ(response.Body == stopping, testCase.NamedBody) << response.Body;
  }
}

// A stop closes a connection only when no byte of a request has come, even
// where the bytes were read but not yet parsed when the stop looked, or
// arrived while the stop cancelled the read.
TEST_F(THTTPConnectionTest, AStopClosesOnlyConnectionsThatHaveNoRequestUnderWay) {
  const std::string headerStart = "GET /x HTTP/1.1\r\nHost: a\r\n";
  struct {
    const char* Name;
    std::string BeforeStop;   // taken by the first read, whose completion waits behind the stop's look
    std::string DuringStop;   // sent once the stop has looked, before its cancelled read returns
    bool Answered;            // a 503, else closed without an answer
  } cases[] = {
      {"idle", "", "", false},
      {"a header read but not parsed", headerStart, "", true},
      {"a header arriving as the read is cancelled", "", headerStart, true},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    Open();
    if (testCase.BeforeStop.empty()) {
      Run();
    } else {
      FWire->Send(testCase.BeforeStop);
    }
    FRegistry->SetStopping();
    FConnection.lock()->NotifyStopping();
    FContext.restart();
    FContext.run_one();
    if (!testCase.DuringStop.empty()) {
      FWire->Send(testCase.DuringStop);
    }
    Run();
    if (!testCase.Answered) {
      EXPECT_TRUE(Ended());
      EXPECT_TRUE(FWire->TakeReceived().empty());
      continue;
    }
    ASSERT_FALSE(Ended());
    FWire->Send("\r\n");
    Run();
    const auto responses = TakeResponses();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses.front().Status, 503);
    EXPECT_EQ(responses.front().Header("connection"), "close");
  }
}
