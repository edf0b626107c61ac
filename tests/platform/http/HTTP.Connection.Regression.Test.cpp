// Inputs the fuzzers found (fuzz/, scripts/fuzz.sh), replayed on the HTTP
// connection over the fake stream. This file is built with assertions on,
// NDEBUG or not, so that Boost's own checks, which the fuzz tree keeps,
// hold here too.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "platform/http/HTTP.Connection.Impl.h"
#include "tests/platform/http/HTTP.Test.Connection.h"
#include "tests/platform/http/Test.Web.Request.Handler.h"
#include "tests/platform/http/support/HTTP.Fake.Stream.h"

#ifdef NDEBUG
#error "the regression tests need assertions"
#endif

namespace {

using TFakeConnection = THTTPConnection<THTTPFakeStream>;

// A connection started on aWire; it lives as long as its operations do.
std::weak_ptr<TFakeConnection> StartOn(const std::shared_ptr<THTTPFakeWire>& aWire,
                                       THTTPConnectionRegistry& aRegistry) {
  const auto connection = std::make_shared<TFakeConnection>(THTTPFakeStream(aWire), aRegistry,
                                                            boost::asio::ip::make_address("127.0.0.1"));
  connection->Start();
  return connection;
}

// What a fresh connection writes for aReads, each arriving as one read.
std::string ReceivedFor(const std::vector<std::string>& aReads) {
  boost::asio::io_context context;
  TTestWebRequestHandler handler;
  THTTPConnectionRegistry registry(handler, THTTPServerLimits(), std::make_shared<THTTPServerStatistics>(), nullptr);
  const auto wire = std::make_shared<THTTPFakeWire>(boost::asio::make_strand(context));
  StartOn(wire, registry);
  context.poll();
  for (const auto& read : aReads) {
    wire->Send(read);
    context.restart();
    context.poll();
  }
  const std::string received = wire->TakeReceived();
  wire->Reset();
  context.restart();
  context.poll();
  return received;
}

}  // namespace

// Beast 1.81 asserts ("n >= 5" in its parser) when a last chunk that it has
// begun to read comes back with fewer bytes than a whole last chunk takes:
// a valid request aborted any build with assertions.
TEST(HTTPConnectionRegression, ALastChunkSplitAcrossReadsKeepsBeastsAssertions) {
  const std::string head = "POST /body HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct {
    const char* Name;
    std::vector<std::string> Reads;
    std::string Body;
  } cases[] = {
      {"the last chunk alone, split after its size line", {head + "0\r\n", "\r", "\n"}, ""},
      {"the last chunk alone, a byte at a time", {head, "0", "\r", "\n", "\r", "\n"}, ""},
      {"after a chunk, split after its size line", {head + "3\r\nabc\r\n0\r\n", "\r", "\n"}, "abc"},
      {"with a trailer, split inside it", {head + "0\r\n", "X", "-T: x\r", "\n\r\n"}, ""},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    const auto responses = ParseResponses(ReceivedFor(testCase.Reads));
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].Status, 200);
    EXPECT_EQ(responses[0].Body, testCase.Body);
  }
}

// The answer to a HEAD request that the server refused carried the error's
// body, which the client reads as the start of another response.
TEST(HTTPConnectionRegression, ARefusedHeadRequestIsAnsweredWithoutABody) {
  struct {
    const char* Name;
    std::string Request;
  } cases[] = {
      {"two Host fields", "HEAD /body HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"a folded field", "HEAD /body HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n"},
      {"an unknown coding", "HEAD /body HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    const std::string received = ReceivedFor({testCase.Request});
    EXPECT_TRUE(received.starts_with("HTTP/1.1 4") || received.starts_with("HTTP/1.1 5")) << received;
    EXPECT_NE(received.find("\r\nContent-Length: "), std::string::npos) << received;
    EXPECT_TRUE(received.ends_with("\r\n\r\n")) << received;
  }
}

// The connection fuzzer reported an answer cut off when a stop began while
// a client that takes 64 bytes at a time held it back. The connection had
// written the whole answer before the stop closed it; the harness stopped
// taking what was written once the connection had ended, so the rest never
// reached its check. Here the client takes what is left after the end.
TEST(HTTPConnectionRegression, AStopAfterABlockedAnswerLeavesTheWholeAnswerWritten) {
  boost::asio::io_context context;
  TTestWebRequestHandler handler;
  THTTPConnectionRegistry registry(handler, THTTPServerLimits(), std::make_shared<THTTPServerStatistics>(), nullptr);
  const auto wire = std::make_shared<THTTPFakeWire>(boost::asio::make_strand(context));
  wire->SetWriteLimit(1);
  wire->SetReceiveWindow(64);
  const auto connection = StartOn(wire, registry);
  wire->Send("GET /missing HTTP/1.1\r\nHost: b\r\n\r\n");
  context.poll();
  std::string received = wire->TakeReceived();
  ASSERT_EQ(received.size(), 64u);
  // The rest of the answer goes out, then the stop closes the connection.
  context.restart();
  context.poll();
  registry.SetStopping();
  connection.lock()->NotifyStopping();
  context.restart();
  context.poll();
  EXPECT_TRUE(connection.expired());
  received += wire->TakeReceived();
  const auto responses = ParseResponses(received);
  ASSERT_EQ(responses.size(), 1u) << received;
  EXPECT_EQ(responses[0].Status, 404);
}
