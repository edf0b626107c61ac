// The HTTP connection over a fake stream: requests split anywhere, partial
// writes, a client that stops reading, the linger, and every operation
// failing in turn. The loopback tests cover the same connection over sockets.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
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
    EndConnection();
    FRegistry = std::make_unique<THTTPConnectionRegistry>(FHandler, FLimits);
    FWire = std::make_shared<THTTPFakeWire>(boost::asio::make_strand(FContext));
    auto connection = std::make_shared<THTTPConnection<THTTPFakeStream>>(THTTPFakeStream(FWire), *FRegistry);
    connection->Start();
    FConnection = connection;
    Run();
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

  boost::asio::io_context FContext;
  TTestWebRequestHandler FHandler;
  THTTPServerLimits FLimits;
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

TEST_F(THTTPConnectionTest, PartialWritesDeliverWholeResponses) {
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
