/*
 * Drives a real server over loopback sockets and checks what a client sees: parsing, refusals,
 * limits, deadlines, keep-alive, bindings, client addresses and counters. Tests that change the
 * limits do so before the server starts. Complete byte sequences go through Exchange, which also
 * tells whether the server ended the connection; tests that need pauses or several answers hold an
 * open connection instead. Handler targets such as /echo and /body send back what arrived, so the
 * answer shows what the server read. Where the server's state changes in its own time, the tests
 * poll with WaitFor.
 */
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "framework/Errors.h"
#include "platform/http/HTTP.Tls.Context.h"
#include "tests/platform/http/HTTP.Test.Connection.h"
#include "tests/platform/http/HTTP.Test.Fixture.h"
#include "tests/support/Expect.Raises.h"

using namespace std::chrono_literals;

namespace {

using THTTPBridgeServerTest = THTTPServerTest;

// Checks the shape of the error as well as its text: a body that is not JSON, or an object without
// an "error" member, raises here and fails the calling test.
std::string ErrorMessageOf(const THttpTestResponse& aResponse) {
  return std::string(boost::json::parse(aResponse.Body).as_object().at("error").as_string());
}

// Sends aBytes and returns the responses, with whether the server closed the
// connection itself well before the client would have given up.
struct TExchange {
  std::vector<THttpTestResponse> Responses;
  // Judged by time alone: true when the whole exchange took less than 3 seconds.
  bool ClosedByServer = false;
};

TExchange Exchange(std::uint16_t aPort, const std::string& aBytes) {
  const auto started = std::chrono::steady_clock::now();
  // The client gives up after 4 seconds, so an exchange that ends in under 3 was not ended by this
  // timeout. The second between them is the margin for a slow machine.
  const std::string received = HttpRawExchange(aPort, aBytes, 4s);
  return {ParseResponses(received), std::chrono::steady_clock::now() - started < 3s};
}

}  // namespace

TEST_F(THTTPBridgeServerTest, HandlerSeesTheRequestAsSent) {
  const auto port = Start();
  // The length is given because the text holds a null, where a plain C string would end: 6 bytes
  // for "binary", the null, 4 for "body" and 2 for CRLF make 13.
  const std::string body("binary\0body\r\n", 13);
  const auto response = HttpRequest(port, "POST", "/echo?x=1&y=%20", body, {{"X-Custom-Name", "Some Value"}});
  ASSERT_EQ(response.Status, 200);
  EXPECT_EQ(response.Header("content-type"), "application/json");
  const auto echo = boost::json::parse(response.Body).as_object();
  EXPECT_EQ(echo.at("method").as_string(), "POST");
  EXPECT_EQ(echo.at("path").as_string(), "/echo");
  EXPECT_EQ(echo.at("query").as_string(), "x=1&y=%20");
  EXPECT_EQ(std::string(echo.at("body").as_string()), body);
  bool found = false;
  for (const auto& header : echo.at("headers").as_array()) {
    // Name and value are compared with exact case, so a server that lowercased header names on the
    // way to the handler would fail here.
    found = found || (header.as_array()[0].as_string() == "X-Custom-Name" && header.as_array()[1].as_string() == "Some Value");
  }
  EXPECT_TRUE(found) << response.Body;
}

// The first question mark splits the target and later ones belong to the query:
// "/echo/a%2Fb?q=1?2" gives the path "/echo/a%2Fb" and the query "q=1?2". Escapes stay undecoded,
// since a decoded %2F would look like a path separator. The absolute form loses its scheme and
// host.
TEST_F(THTTPBridgeServerTest, TargetsSplitIntoPathAndQuery) {
  const auto port = Start();
  struct {
    const char* Name;
    const char* Target;
    const char* Path;
    const char* Query;
  } cases[] = {
      {"origin form", "/echo/a%2Fb?q=1?2", "/echo/a%2Fb", "q=1?2"},
      {"no query", "/echo", "/echo", ""},
      {"empty query", "/echo?", "/echo", ""},
      {"absolute form", "http://example.com:8080/echo?q=1", "/echo", "q=1"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    const auto response = HttpRequest(port, "GET", testCase.Target);
    ASSERT_EQ(response.Status, 200);
    const auto echo = boost::json::parse(response.Body).as_object();
    EXPECT_EQ(echo.at("path").as_string(), testCase.Path);
    EXPECT_EQ(echo.at("query").as_string(), testCase.Query);
  }
}

TEST_F(THTTPBridgeServerTest, ResponseCarriesStatusTypeAndHeaders) {
  const auto port = Start();
  const auto response = HttpRequest(port, "GET", "/header?abc");
  EXPECT_EQ(response.Status, 200);
  EXPECT_EQ(response.Header("x-test"), "abc");
  EXPECT_EQ(response.Body, "header");
  EXPECT_FALSE(response.Header("date").empty());
  EXPECT_EQ(HttpRequest(port, "GET", "/status/404").Status, 404);
  // A 204 answer has no body by the HTTP standard, so the client must not be left waiting for one.
  const auto noContent = HttpRequest(port, "GET", "/status/204");
  EXPECT_EQ(noContent.Status, 204);
  EXPECT_TRUE(noContent.Body.empty());
}

// The handler's exception and the answers that cannot be sent as they are share one result: status
// 500 with a JSON error. In the header case %0D%0A stands for CRLF; written out raw, it would
// start a header line X-Injected of its own, which is why that header must be absent from the
// answer.
TEST_F(THTTPBridgeServerTest, FailuresOfTheHandlerBecomeJsonErrors) {
  const auto port = Start();
  struct {
    const char* Name;
    const char* Target;
  } cases[] = {
      {"handler raises", "/throw"},
      {"header value would split the response", "/header?a%0D%0AX-Injected:%201"},
      {"status below 200", "/status/101"},
      {"status above 599", "/status/600"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    const auto response = HttpRequest(port, "GET", testCase.Target);
    EXPECT_EQ(response.Status, 500);
    EXPECT_EQ(response.Header("content-type"), "application/json");
    EXPECT_FALSE(ErrorMessageOf(response).empty());
    EXPECT_TRUE(response.Header("x-injected").empty());
  }
}

// Chunk-size lines (leading zeros and extensions included) and trailers
// count against limits of their own, refused as soon as they pass them,
// whether the line has ended or is still arriving; a line ended by a bare LF
// is refused at once instead of waiting for a CRLF.
TEST_F(THTTPBridgeServerTest, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  // Small limits keep the cases short: a chunk line with 300 filler characters passes 256, and two
  // trailers of 600 each pass 1024 together though either would fit alone.
  FServer.GetLimits().ChunkLineLimit = 256;
  FServer.GetLimits().HeaderLimit = 1024;
  const auto port = Start();
  // A complete chunked header. The cases that begin with it add only what follows, starting at the
  // first chunk-size line.
  const std::string head = "POST /body HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct {
    const char* Name;
    std::string Bytes;
    int Status;
  } cases[] = {
      {"HTTP/1.1 without Host", "GET /echo HTTP/1.1\r\n\r\n", 400},
      {"two Host lines", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"two Host lines in HTTP/1.0", "GET /echo HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"Transfer-Encoding not ending in chunked",
       "POST /body HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nGET /echo HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"chunked, chunked",
       "POST /body HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"chunked on two lines",
       "POST /body HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"chunked then gzip on two lines",
       "POST /body HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding in HTTP/1.0",
       "POST /body HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding and Content-Length",
       "POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"two different Content-Length",
       "POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"obs-fold with space", "GET /echo HTTP/1.1\r\nHost: a\r\nX-Long: one\r\n two\r\n\r\n", 400},
      {"obs-fold with tab", "GET /echo HTTP/1.1\r\nHost: a\r\nX-Long: one\r\n\ttwo\r\n\r\n", 400},
      {"obs-fold after an empty value", "GET /echo HTTP/1.1\r\nHost: a\r\nX-Long:\r\n two\r\n\r\n", 400},
      {"obs-fold of Host", "GET /echo HTTP/1.1\r\nHost:\r\n a\r\n\r\n", 400},
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"bare line feeds", "GET /echo HTTP/1.1\nHost: a\n\n", 400},
      {"unsupported coding before chunked",
       "POST /body HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"a gzip'd body", "POST /body HTTP/1.1\r\nHost: a\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", 415},
      {"a coding after identity", "POST /body HTTP/1.1\r\nHost: a\r\nContent-Encoding: identity, br\r\n\r\n", 415},
      {"a coding on a second line",
       "POST /body HTTP/1.1\r\nHost: a\r\nContent-Encoding: identity\r\nContent-Encoding: deflate\r\n\r\n", 415},
      {"a malformed coding list", "POST /body HTTP/1.1\r\nHost: a\r\nContent-Encoding: ;\r\n\r\n", 415},
      {"Host with spaces", "GET /echo HTTP/1.1\r\nHost: a b c\r\n\r\n", 400},
      {"Host with user information", "GET /echo HTTP/1.1\r\nHost: user@a\r\n\r\n", 400},
      {"Host with a port that is no number", "GET /echo HTTP/1.1\r\nHost: a:b\r\n\r\n", 400},
      {"Host with an unclosed IPv6 literal", "GET /echo HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
      {"Host with an IPv6 address not in brackets", "GET /echo HTTP/1.1\r\nHost: ::1\r\n\r\n", 400},
      {"Host with a broken escape", "GET /echo HTTP/1.1\r\nHost: a%zz\r\n\r\n", 400},
      {"Host with a path", "GET /echo HTTP/1.0\r\nHost: a/b\r\n\r\n", 400},
      {"an extension past the limit, still arriving", head + "1;x=" + std::string(256 * 1024, 'a'), 400},
      {"an extension past the limit, ended", head + "1;x=" + std::string(300, 'a') + "\r\nz\r\n0\r\n\r\n", 400},
      {"a last chunk's extension past the limit", head + "0;x=" + std::string(300, 'a') + "\r\n\r\n", 400},
      {"leading zeros past the limit, still arriving", head + std::string(256 * 1024, '0'), 400},
      {"leading zeros past the limit, ended", head + std::string(300, '0') + "1\r\nz\r\n0\r\n\r\n", 400},
      {"a trailer past the header limit, still arriving", head + "0\r\nX-T: " + std::string(256 * 1024, 't'), 431},
      {"trailers past the header limit, ended",
       head + "0\r\nX-A: " + std::string(600, 't') + "\r\nX-B: " + std::string(600, 't') + "\r\n\r\n", 431},
      {"a last chunk line ended by a bare LF", head + "0\n\r\n", 400},
      {"a chunk line ended by a bare LF", head + "1\nz\r\n", 400},
      {"a trailer ended by a bare LF", head + "0\r\nX-T: t\n\r\n", 400},
      {"a header line ended by a bare LF", "GET /echo HTTP/1.1\r\nHost: a\n\r\n", 400},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    const auto exchange = Exchange(port, testCase.Bytes);
    // Exactly one answer matters as much as its status. A second would mean that bytes after the
    // refused request, such as the GET that follows the gzip case, were taken for a request of
    // their own.
    ASSERT_EQ(exchange.Responses.size(), 1u);
    EXPECT_EQ(exchange.Responses[0].Status, testCase.Status);
    EXPECT_EQ(exchange.Responses[0].Header("content-type"), "application/json");
    EXPECT_EQ(exchange.Responses[0].Header("connection"), "close");
    EXPECT_FALSE(ErrorMessageOf(exchange.Responses[0]).empty());
    // After a framing error nobody can tell where the next request begins, so the connection
    // cannot be used again. In the cases still arriving no line end ever comes, so the refusal has
    // to follow from the size alone.
    EXPECT_TRUE(exchange.ClosedByServer);
  }
}

TEST_F(THTTPBridgeServerTest, SoundFramingIsAccepted) {
  const auto port = Start();
  // Wraps a Host value in a request that is otherwise valid. Its one-byte body "a" comes back from
  // /body, and Connection: close lets the exchange end without waiting for a timeout.
  const auto withHost = [](const std::string& aHost) {
    return "POST /body HTTP/1.1\r\nHost: " + aHost + "\r\nConnection: close\r\nContent-Length: 1\r\n\r\na";
  };
  struct {
    const char* Name;
    std::string Bytes;
    std::string Body;
  } cases[] = {
      {"HTTP/1.0 without Host", "POST /body HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", "abc"},
      {"chunked body",
       "POST /body HTTP/1.1\r\nHost: a\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nTrailer: x\r\n\r\n",
       "abcde"},
      {"chunked in capitals", "POST /body HTTP/1.1\r\nHost: a\r\nConnection: close\r\nTransfer-Encoding: CHUNKED\r\n\r\n1\r\nz\r\n0\r\n\r\n",
       "z"},
      {"folding-like bytes in the body",
       "POST /body HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 4\r\n\r\n\r\n x", "\r\n x"},
      {"Content-Encoding identity",
       "POST /body HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Encoding: IDENTITY\r\nContent-Length: 1\r\n\r\na",
       "a"},
      {"Host with a port", withHost("example.com:8080"), "a"},
      {"Host with an empty port", withHost("example.com:"), "a"},
      {"Host as IPv4", withHost("127.0.0.1"), "a"},
      {"Host as IPv6 with a port", withHost("[::1]:80"), "a"},
      {"Host with escapes and sub-delimiters", withHost("a-b.c_d~%41!$&'()*+,;="), "a"},
      {"Host empty", withHost(""), "a"},
      {"empty lines before the request line", "\r\n\r\n" + withHost("a"), "a"},
      {"a chunk line and a trailer at their limits",
       "POST /body HTTP/1.1\r\nHost: a\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string(4093, '0') + "1\r\nz\r\n0\r\nX-Trailer: " + std::string(16000, 't') + "\r\n\r\n",
       "z"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    const auto exchange = Exchange(port, testCase.Bytes);
    // Each input holds one request, whatever its bytes look like: the body "\r\n x" resembles a
    // folded header but is 4 declared bytes. In the chunked case 3 and 2 bytes join to "abcde",
    // without the extension or the trailer. In the last case 4093 zeros before the 1 still mean a
    // chunk of one byte.
    ASSERT_EQ(exchange.Responses.size(), 1u);
    EXPECT_EQ(exchange.Responses[0].Status, 200);
    EXPECT_EQ(exchange.Responses[0].Body, testCase.Body);
    EXPECT_TRUE(exchange.ClosedByServer);
  }
}

// The server reads no coded body: the client learns which coding it takes.
TEST_F(THTTPBridgeServerTest, ACodedRequestBodyGets415WithTheCodingThatIsTaken) {
  const auto port = Start();
  const auto answer = HttpRequest(port, "POST", "/body", "abc", {{"Content-Encoding", "gzip"}});
  EXPECT_EQ(answer.Status, 415);
  EXPECT_EQ(answer.Header("content-type"), "application/json");
  EXPECT_EQ(answer.Header("accept-encoding"), "identity");
  EXPECT_EQ(ErrorMessageOf(answer),
            "The request body is sent with Content-Encoding 'gzip'; the server takes request bodies uncoded only "
            "(identity)");
  // The refusal comes from the server itself; the handler is never called for a body it could not
  // read.
  EXPECT_EQ(Handler().GetHandled(), 0u);
}

// An extra CRLF after a body, as some clients send, is an empty line before
// the next request line: both requests are answered on the connection.
TEST_F(THTTPBridgeServerTest, AnEmptyLineBetweenKeptAliveRequestsIsIgnored) {
  const auto port = Start();
  THTTPTestConnection connection(port);
  // The extra CRLF travels in the same bytes as the request, so it is already at the server when
  // the first answer is written.
  connection.Send(RawRequest("POST", "/body", {}, "abc") + "\r\n");
  EXPECT_EQ(connection.ReadResponse().Body, "abc");
  // The second gap is two empty lines, the latter cut between CR and LF. A lone CR must be kept
  // until its LF arrives, and only then may the request line begin.
  connection.Send("\r\n");
  connection.Send("\r");
  connection.Send("\n" + RawRequest("POST", "/body", {}, "de"));
  EXPECT_EQ(connection.ReadResponse().Body, "de");
}

// One client may have MaxConnectionsPerClient connections open: a request on
// one more gets 503 and the connection closes; other clients and trusted
// proxies are not affected, and a closed connection makes room again.
// A client that begins a TLS handshake on the plain port could read no
// answer: its connection ends at once, not at the header deadline.
TEST_F(THTTPBridgeServerTest, ATlsHandshakeOnThePlainPortIsClosedAtOnce) {
  // With a deadline of 30 seconds, a close within the 3 seconds that Exchange allows cannot be the
  // header deadline at work.
  FServer.GetLimits().HeaderDeadline = 30s;
  // The length is given because the fourth byte is null: five bytes of record header and five of
  // "hello" make 10.
  const auto exchange = Exchange(Start(), std::string("\x16\x03\x01\x00\x05hello", 10));
  EXPECT_TRUE(exchange.ClosedByServer);
  EXPECT_TRUE(exchange.Responses.empty());
  const auto snapshot = FServer.GetStatistics().Snapshot();
  EXPECT_EQ(snapshot.Refusals[static_cast<std::size_t>(THTTPRefusal::TlsOnPlainPort)], 1u);
  // The connection is counted under one reason only, not as a malformed request too.
  EXPECT_EQ(snapshot.Refusals[static_cast<std::size_t>(THTTPRefusal::MalformedRequest)], 0u);
}

// The Windows build has no TLS: it refuses credentials at once, in words
// that say so; the Linux build takes them.
TEST_F(THTTPBridgeServerTest, TlsCredentialsAreRefusedWhereTheBuildHasNoTls) {
  const THTTPTlsCredentials credentials{"chain.pem", "key.pem"};
  // A null HTTPTlsUnavailable means that this build has TLS. The test then asks only that setting
  // the credentials raises nothing; the server is not started with them.
  if (HTTPTlsUnavailable == nullptr) {
    FServer.SetTlsCredentials(credentials);
    return;
  }
  EXPECT_EQ(ExpectRaises<EAppServerError>([&] { FServer.SetTlsCredentials(credentials); }),
            "HTTPS is not available in the Windows build of the host; serve plain HTTP, with a TLS proxy in front of "
            "it");
}

TEST_F(THTTPBridgeServerTest, AClientBeyondItsConnectionsGets503) {
  FServer.GetLimits().MaxConnectionsPerClient = 2;
  FServer.GetLimits().TrustedProxies = {"127.0.0.4"};
  const auto port = Start();
  const auto served = [port](THTTPTestConnection& aConnection) {
    aConnection.Send(RawRequest("GET", "/status/200"));
    return aConnection.ReadResponse().Status == 200;
  };
  // Held by pointer so that the test can close this connection later, while the second stays open.
  auto first = std::make_unique<THTTPTestConnection>(port, "127.0.0.2");
  THTTPTestConnection second(port, "127.0.0.2");
  // An answer on both proves that the server has accepted and counted them before the third
  // connects; a connection that is merely established may still wait in the backlog.
  ASSERT_TRUE(served(*first));
  ASSERT_TRUE(served(second));
  {
    THTTPTestConnection beyond(port, "127.0.0.2");
    beyond.Send(RawRequest("GET", "/status/200"));
    const auto response = beyond.ReadResponse();
    EXPECT_EQ(response.Status, 503);
    EXPECT_EQ(response.Header("retry-after"), "1");
    EXPECT_EQ(response.Header("connection"), "close");
    EXPECT_NE(ErrorMessageOf(response).find("2 connections open"), std::string::npos) << response.Body;
    EXPECT_TRUE(beyond.WaitForClose(3s));
  }
  THTTPTestConnection other(port, "127.0.0.3");
  EXPECT_TRUE(served(other));
  std::vector<std::unique_ptr<THTTPTestConnection>> proxied;
  // Three connections are one more than the limit of 2, yet all are served: a proxy carries many
  // clients over its one address.
  for (int index = 0; index < 3; ++index) {
    proxied.push_back(std::make_unique<THTTPTestConnection>(port, "127.0.0.4"));
    EXPECT_TRUE(served(*proxied.back()));
  }
  first.reset();
  // The server learns of the closed connection in its own time, so an attempt may still be
  // refused. Each attempt opens a fresh connection, which closes again when the lambda returns.
  EXPECT_TRUE(WaitFor([&] {
    THTTPTestConnection again(port, "127.0.0.2");
    return served(again);
  }));
  EXPECT_TRUE(served(second));
}

// All connections together hold at most MemoryBudget for their clients.
// Past it a connection with an answer waiting reads no further request, and
// new calls and bodies get 503 until the answers are taken.
TEST_F(THTTPBridgeServerTest, PastTheMemoryBudgetCallsAndBodiesGet503) {
  // 4 * 1024 * 1024 is 4194304, the number the error message must name; the declared body of
  // 5000000 bytes is larger.
  FServer.GetLimits().MemoryBudget = 4 * 1024 * 1024;
  const auto port = Start();
  {
    SCOPED_TRACE("a body declared larger than the budget");
    THTTPTestConnection connection(port);
    // Only the header is sent. The answer must come from the declared length alone, without
    // waiting for body bytes.
    connection.Send("POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 5000000\r\n\r\n");
    const auto response = connection.ReadResponse();
    EXPECT_EQ(response.Status, 503);
    EXPECT_EQ(response.Header("retry-after"), "1");
    EXPECT_NE(ErrorMessageOf(response).find("budget of 4194304 bytes"), std::string::npos) << response.Body;
  }
  // A client that asks for a large answer, and a pipelined small one, and
  // does not read yet: most of the answer waits in the server.
  constexpr std::size_t Large = 32 * 1024 * 1024;
  THTTPTestConnection slow(port, "127.0.0.2");
  // The answer of 32 MiB is eight times the budget. Both requests go out in one write, so the
  // second is at hand long before the first answer has been taken.
  slow.Send(RawRequest("GET", "/bytes/" + std::to_string(Large)) + RawRequest("GET", "/status/200"));
  const auto statusOfCall = [port] { return HttpRequest(port, "GET", "/status/200").Status; };
  // Small calls from another address serve as the probe: they get 200 until the unread answer has
  // used up the budget, then 503. The wait is needed because the large answer builds up while they
  // run.
  ASSERT_TRUE(WaitFor([&] { return statusOfCall() == 503; })) << "the budget was never spent";
  {
    THTTPTestConnection connection(port);
    connection.Send(RawRequest("POST", "/body", {}, "abc"));
    EXPECT_EQ(connection.ReadResponse().Status, 503);
  }
  // Reading the large answer frees the budget. It must arrive whole: being over the budget holds
  // back new work but does not cut off an answer already begun.
  EXPECT_EQ(slow.ReadResponse(30s).Body.size(), Large);
  // The pipelined request was read only once the answer before it was taken.
  EXPECT_EQ(slow.ReadResponse().Status, 200);
  // Room returns as the server sees its writes complete, which may be a little after the client
  // has read the bytes.
  EXPECT_TRUE(WaitFor([&] { return statusOfCall() == 200; }));
}

TEST_F(THTTPBridgeServerTest, HeaderOverTheLimitGets431) {
  FServer.GetLimits().HeaderLimit = 1024;
  const auto port = Start();
  const auto head = [](std::size_t aFieldSize) {
    return "GET /echo HTTP/1.1\r\nHost: a\r\nConnection: close\r\nX-Big: " + std::string(aFieldSize, 'x') + "\r\n\r\n";
  };
  // The other lines and line ends add 59 bytes to the field: 900 gives a header of 959 bytes,
  // under 1024, and the 1100 below gives 1159, over it.
  const auto underLimit = Exchange(port, head(900));
  ASSERT_EQ(underLimit.Responses.size(), 1u);
  EXPECT_EQ(underLimit.Responses[0].Status, 200);

  const auto overLimit = Exchange(port, head(1100));
  ASSERT_EQ(overLimit.Responses.size(), 1u);
  EXPECT_EQ(overLimit.Responses[0].Status, 431);
  EXPECT_NE(ErrorMessageOf(overLimit.Responses[0]).find("1024"), std::string::npos);
  EXPECT_TRUE(overLimit.ClosedByServer);

  // Many small fields, arriving in pieces, add up to the limit as well.
  THTTPTestConnection connection(port);
  connection.Send("GET /echo HTTP/1.1\r\nHost: a\r\n");
  // Each line has 53 or 54 bytes and the 40 together 2150, so the limit has to apply to the sum
  // and not to a single line or a single read.
  for (int line = 0; line < 40; ++line) {
    connection.Send("X-Field-" + std::to_string(line) + ": " + std::string(40, 'y') + "\r\n");
  }
  connection.Send("\r\n");
  EXPECT_EQ(connection.ReadResponse().Status, 431);
  EXPECT_TRUE(connection.WaitForClose(3s));
}

TEST_F(THTTPBridgeServerTest, BodyOverTheLimitGets413) {
  // The limit itself is still allowed. The chunked case sends 3e8, hexadecimal for 1000, and then
  // one byte more: no length is declared, so the server can refuse only once the running total
  // reaches 1001.
  FServer.GetLimits().BodyLimit = 1000;
  const auto port = Start();
  struct {
    const char* Name;
    std::string Bytes;
    int Status;
  } cases[] = {
      {"at the limit", RawRequest("POST", "/body", "Connection: close\r\n", std::string(1000, 'a')), 200},
      {"declared length over the limit", RawRequest("POST", "/body", {}, std::string(5000, 'a')), 413},
      {"chunked body growing over the limit",
       "POST /body HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("3e8\r\n") +
           std::string(1000, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n",
       413},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    // The client sends its whole body; it still reads the answer, not a reset.
    const auto exchange = Exchange(port, testCase.Bytes);
    ASSERT_EQ(exchange.Responses.size(), 1u);
    EXPECT_EQ(exchange.Responses[0].Status, testCase.Status);
    EXPECT_TRUE(exchange.ClosedByServer);
  }
}

TEST_F(THTTPBridgeServerTest, SlowClientsAreCutOffByDeadlines) {
  // Each deadline is 300 ms and each block below waits about ten times as long or less strictly,
  // so a slow machine does not fail the test. The blocks leave the connection at different points:
  // before a header, inside one, inside a body and between requests.
  auto& limits = FServer.GetLimits();
  limits.HeaderDeadline = 300ms;
  limits.BodyDeadline = 300ms;
  limits.KeepAliveIdle = 300ms;
  const auto port = Start();
  {
    SCOPED_TRACE("a connection that never sends");
    THTTPTestConnection connection(port);
    EXPECT_TRUE(connection.WaitForClose(3s));
  }
  {
    SCOPED_TRACE("a header sent a byte at a time");
    THTTPTestConnection connection(port);
    // The long field makes the request over 200 bytes, which at 20 ms a byte takes more than 4
    // seconds to send. The deadline therefore falls in the middle of the header.
    const std::string request = RawRequest("GET", "/echo", std::string(200, 'X').insert(0, "X-Slow: ") + "\r\n");
    const auto started = std::chrono::steady_clock::now();
    bool closed = false;
    for (char byte : request) {
      try {
        connection.Send(std::string_view(&byte, 1));
      } catch (const std::exception&) {
        // Sending to a connection that the server has closed raises sooner or later; here that is
        // the expected end, not a failure.
        closed = true;
        break;
      }
      if (std::chrono::steady_clock::now() - started > 5s) {
        break;
      }
      std::this_thread::sleep_for(20ms);  // the slow client's pace, not a wait for the server
    }
    // The close may also show only on reading, when the last sends were still taken by the local
    // socket.
    EXPECT_TRUE(closed || connection.WaitForClose(1s));
    // Bytes keep arriving all the time, so a deadline that restarted with each one would never
    // fire. Ending in under 4 seconds shows that it runs for the header as a whole.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  }
  {
    SCOPED_TRACE("a body that stops short");
    THTTPTestConnection connection(port);
    // Ten bytes are declared and three sent: the header is complete, so the body deadline has to
    // end this one.
    connection.Send("POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_TRUE(connection.WaitForClose(3s));
  }
  {
    SCOPED_TRACE("a kept-alive connection left idle");
    THTTPTestConnection connection(port);
    // The first request is answered in full, so what remains open is an idle connection, and the
    // idle limit closes it.
    connection.Send(RawRequest("GET", "/echo"));
    EXPECT_EQ(connection.ReadResponse().Status, 200);
    EXPECT_TRUE(connection.WaitForClose(3s));
  }
}

// HTTP/1.1 keeps a connection open unless told otherwise, HTTP/1.0 closes it unless asked to keep
// it. The server must name keep-alive in its answer to an HTTP/1.0 client, which would otherwise
// expect the close.
TEST_F(THTTPBridgeServerTest, KeepAliveFollowsTheProtocolVersion) {
  const auto port = Start();
  {
    SCOPED_TRACE("HTTP/1.1 stays open");
    THTTPTestConnection connection(port);
    for (int round = 0; round < 3; ++round) {
      connection.Send(RawRequest("POST", "/body", {}, "round " + std::to_string(round)));
      const auto response = connection.ReadResponse();
      EXPECT_EQ(response.Body, "round " + std::to_string(round));
      EXPECT_NE(response.Header("connection"), "close");
    }
  }
  {
    SCOPED_TRACE("HTTP/1.0 closes by default");
    const auto exchange = Exchange(port, "GET /body HTTP/1.0\r\n\r\n");
    ASSERT_EQ(exchange.Responses.size(), 1u);
    EXPECT_TRUE(exchange.ClosedByServer);
  }
  {
    SCOPED_TRACE("HTTP/1.0 with keep-alive stays open");
    THTTPTestConnection connection(port);
    for (int round = 0; round < 2; ++round) {
      connection.Send("GET /status/200 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
      const auto response = connection.ReadResponse();
      EXPECT_EQ(response.Status, 200);
      EXPECT_EQ(response.Header("connection"), "keep-alive");
    }
  }
  {
    SCOPED_TRACE("Connection: close is honoured");
    // The second request is sent in the same bytes but must stay unanswered, since the first one
    // announced the end of the connection.
    const auto exchange = Exchange(port, RawRequest("GET", "/echo", "Connection: close\r\n") + RawRequest("GET", "/echo"));
    EXPECT_EQ(exchange.Responses.size(), 1u);
    EXPECT_TRUE(exchange.ClosedByServer);
  }
}

TEST_F(THTTPBridgeServerTest, PipelinedRequestsAreAnsweredInOrder) {
  // Forty requests arrive at once against a limit of 3, so the server has to hold back the rest
  // and take them up again as answers leave; none may be lost or overtaken.
  FServer.GetLimits().PipelineLimit = 3;
  const auto port = Start();
  std::string requests;
  const int count = 40;
  for (int index = 0; index < count; ++index) {
    // Only the last request asks for the close. Without it the exchange would last until the
    // client's timeout and ClosedByServer would be false.
    requests += RawRequest("POST", "/body", index + 1 == count ? "Connection: close\r\n" : "", std::to_string(index));
  }
  const auto exchange = Exchange(port, requests);
  ASSERT_EQ(exchange.Responses.size(), static_cast<std::size_t>(count));
  for (int index = 0; index < count; ++index) {
    EXPECT_EQ(exchange.Responses[index].Body, std::to_string(index));
  }
  EXPECT_TRUE(exchange.ClosedByServer);
}

// A body of declared length is read straight into the request, in steps as
// it arrives; the request after it, in the same bytes, is read as its own.
TEST_F(THTTPBridgeServerTest, BodiesOfDeclaredLengthArriveWholeAndTheNextRequestAfterThem) {
  const auto port = Start();
  for (const std::size_t length : {std::size_t{1}, std::size_t{1000}, std::size_t{64 * 1024},
                                   std::size_t{300000}, std::size_t{1024 * 1024 + 3}}) {
    SCOPED_TRACE(length);
    std::string body(length, '\0');
    // The pattern repeats every 23 bytes, which divides no power of two. A lost or doubled block
    // therefore shifts the letters: leaving out 65536 bytes moves them by 9, and the comparison
    // fails.
    for (std::size_t index = 0; index < length; ++index) body[index] = static_cast<char>('a' + index % 23);
    const auto exchange = Exchange(
        port, RawRequest("POST", "/body", {}, body) + RawRequest("POST", "/body", "Connection: close\r\n", "next"));
    ASSERT_EQ(exchange.Responses.size(), 2u);
    // One byte too many or too few in the first body would also spoil the start of the second
    // request.
    EXPECT_EQ(exchange.Responses[0].Body, body);
    EXPECT_EQ(exchange.Responses[1].Body, "next");
    EXPECT_TRUE(exchange.ClosedByServer);
  }
}

TEST_F(THTTPBridgeServerTest, HeadAnswersWithTheLengthButNoBody) {
  const auto port = Start();
  // Read as raw bytes, because the announced length belongs to a body that never comes. The same
  // GET would answer "header", hence the length 6, and the received bytes must end with the empty
  // line after the header.
  const std::string received =
      HttpRawExchange(port, "HEAD /header?abc HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 4s);
  EXPECT_NE(received.find("Content-Length: 6\r\n"), std::string::npos) << received;
  EXPECT_EQ(received.substr(received.size() - 4), "\r\n\r\n") << received;
}

TEST_F(THTTPBridgeServerTest, ExpectContinueGetsAnInterimResponse) {
  const auto port = Start();
  THTTPTestConnection connection(port);
  // The body is held back until the interim answer arrives, as a client that sends this header may
  // do. A server that waited for the body first would leave both sides waiting.
  connection.Send("POST /body HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(connection.ReadResponse().Status, 100);
  connection.Send("hello");
  const auto response = connection.ReadResponse();
  EXPECT_EQ(response.Status, 200);
  EXPECT_EQ(response.Body, "hello");
}

TEST_F(THTTPBridgeServerTest, BindErrorNamesThePortAndLeavesTheFirstServerServing) {
  const auto port = Start();
  // The second server shares the handler but has its own bindings and state, so its failed start
  // must not disturb the first.
  THTTPBridgeServer second(Handler());
  second.SetDefaultPort(port);
  EXPECT_EQ(ExpectRaises<EAppServerError>([&] { second.SetActive(true); }),
            "Cannot listen on port " + std::to_string(port) + ": Address already in use");
  // A failed activation leaves the server inactive, with 0 as the port when nothing is listening.
  EXPECT_FALSE(second.GetActive());
  EXPECT_EQ(second.GetListeningPort(), 0);
  EXPECT_EQ(HttpRequest(port, "GET", "/status/200").Status, 200);
}

TEST_F(THTTPBridgeServerTest, BindingsChooseTheAddresses) {
  // Port 0 lets the system choose a free port, and Start returns the one it got.
  FServer.GetBindings().push_back({"127.0.0.1", 0});
  const auto port = Start();
  EXPECT_EQ(HttpRequest(port, "GET", "/status/200").Status, 200);
  FServer.SetActive(false);

  // An IPv4-mapped address is the IPv4 address it maps.
  FServer.GetBindings() = {{"::ffff:127.0.0.1", 0}};
  const auto mappedPort = Start();
  EXPECT_EQ(HttpRequest(mappedPort, "GET", "/status/200").Status, 200);
  FServer.SetActive(false);

  THTTPBridgeServer unresolvable(Handler());
  unresolvable.GetBindings().push_back({"not-an-address", 8080});
  // The expected text stops after the colon, since the reason that follows comes from the address
  // parser and may differ between platforms.
  ExpectRaises<EAppServerError>([&] { unresolvable.SetActive(true); }, {"Cannot listen on port 8080 at not-an-address: "});

  // A failing binding after a good one leaves nothing listening.
  THTTPBridgeServer partly(Handler());
  // FServer has been stopped by now, so its old port is free and this first binding can succeed.
  partly.GetBindings().push_back({"127.0.0.1", port});
  partly.GetBindings().push_back({"192.0.2.1", port});
  EXPECT_THROW(partly.SetActive(true), EAppServerError);
  EXPECT_FALSE(PortAcceptsConnections(port));
}

TEST_F(THTTPBridgeServerTest, StartStopStartOnTheSamePort) {
  const auto port = Start();
  // The server closes first, so its side of the connection lingers in TIME_WAIT.
  EXPECT_EQ(HttpRequest(port, "GET", "/status/200", {}, {{"Connection", "close"}}).Status, 200);
  // Once SetActive(false) returns, the port no longer accepts anything; the next lines rely on
  // that without polling.
  FServer.SetActive(false);
  EXPECT_FALSE(FServer.GetActive());
  EXPECT_FALSE(PortAcceptsConnections(port));

  FServer.SetDefaultPort(port);
  // On Linux, listening on a port with connections in TIME_WAIT fails unless the socket allows the
  // address to be reused, so this start depends on that setting.
  FServer.SetActive(true);
  EXPECT_EQ(FServer.GetListeningPort(), port);
  EXPECT_EQ(HttpRequest(port, "GET", "/status/200").Status, 200);
}

TEST_F(THTTPBridgeServerTest, DestroyingTheServerStopsIt) {
  // Declared outside the block because it is needed after the server is gone.
  std::uint16_t port = 0;
  {
    THTTPBridgeServer server(Handler());
    server.SetDefaultPort(0);
    server.SetActive(true);
    port = server.GetListeningPort();
    EXPECT_TRUE(PortAcceptsConnections(port));
  }
  // The destructor alone has to stop the listening; nothing here calls SetActive(false).
  EXPECT_FALSE(PortAcceptsConnections(port));
}

TEST_F(THTTPBridgeServerTest, ListensOnIPv6Too) {
  const auto port = Start();
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  boost::system::error_code error;
  // The overload with an error code does not raise, so a machine without IPv6 can be told apart
  // from a server that does not listen.
  socket.connect({boost::asio::ip::address_v6::loopback(), port}, error);
  // These errors mean that the machine has no usable IPv6 loopback, and the test is skipped.
  // Another error, such as a refused connection, fails the test below.
  if (error == boost::asio::error::address_family_not_supported || error == boost::system::errc::address_not_available ||
      error == boost::asio::error::network_unreachable) {
    GTEST_SKIP() << "no IPv6 loopback here: " << error.message();
  }
  ASSERT_FALSE(error) << error.message();
  // The client is known by its IPv6 address.
  boost::asio::write(socket, boost::asio::buffer(RawRequest("GET", "/echo", "Connection: close\r\n")));
  std::string received;
  // Reads until the server closes, which the Connection: close above brings about. The end of the
  // stream is reported in error, so it is not checked here.
  boost::asio::read(socket, boost::asio::dynamic_buffer(received), error);
  const auto responses = ParseResponses(received);
  ASSERT_EQ(responses.size(), 1u) << received;
  EXPECT_EQ(boost::json::parse(responses[0].Body).at("client").as_string(), "::1");
}

TEST_F(THTTPBridgeServerTest, TheClientAddressIsThePeerOfTheConnection) {
  FServer.GetBindings().push_back({"127.0.0.1", 0});
  auto port = Start();
  // Returns the client address that the handler saw, as /echo reports it.
  const auto client = [&](const std::vector<std::pair<std::string, std::string>>& aHeaders = {}) {
    const auto response = HttpRequest(port, "GET", "/echo", {}, aHeaders);
    return std::string(boost::json::parse(response.Body).at("client").as_string());
  };
  EXPECT_EQ(client(), "127.0.0.1");
  // A peer that is no trusted proxy names nobody else.
  EXPECT_EQ(client({{"X-Forwarded-For", "203.0.113.1"}}), "127.0.0.1");

  // The server is stopped before the trusted proxies change, and started again with the new list.
  // The test's own address now counts as a proxy, so the same header that was ignored above
  // decides the client.
  FServer.SetActive(false);
  FServer.GetLimits().TrustedProxies = {"127.0.0.1"};
  port = Start();
  EXPECT_EQ(client({{"X-Forwarded-For", "203.0.113.1"}}), "203.0.113.1");
  // Without a forwarding header there is nobody else to name, and the proxy itself is the client.
  EXPECT_EQ(client(), "127.0.0.1");
}

TEST_F(THTTPBridgeServerTest, ATrustedProxyThatIsNoAddressFailsActivation) {
  // The good first entry does not save the list: one entry that is no address stops the whole
  // activation, and the error names it.
  FServer.GetLimits().TrustedProxies = {"127.0.0.1", "proxy.example"};
  ExpectRaises<EAppServerError>([&] { Start(); }, {"'proxy.example'"});
  EXPECT_FALSE(FServer.GetActive());
}

TEST_F(THTTPBridgeServerTest, CountsConnectionsAnswersRefusalsAndThreads) {
  auto& limits = FServer.GetLimits();
  // The cases below are sized to these limits: a field of 2000 bytes against 1024, a body of 200
  // against 100.
  limits.HeaderLimit = 1024;
  limits.BodyLimit = 100;
  limits.HeaderDeadline = 300ms;
  const auto port = Start();
  const auto& statistics = FServer.GetStatistics();
  struct {
    const char* Name;
    std::string Bytes;
    THTTPRefusal Refusal;
  } cases[] = {
      {"malformed", "GET /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       THTTPRefusal::MalformedRequest},
      {"body too large", RawRequest("POST", "/body", {}, std::string(200, 'a')), THTTPRefusal::BodyTooLarge},
      {"header too large", RawRequest("GET", "/echo", "X-Big: " + std::string(2000, 'x') + "\r\n"),
       THTTPRefusal::HeaderTooLarge},
      {"coded body", RawRequest("POST", "/body", "Content-Encoding: gzip\r\n", "abc"),
       THTTPRefusal::BodyCodingUnsupported},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    EXPECT_EQ(Exchange(port, testCase.Bytes).Responses.size(), 1u);
    // Each case has a counter of its own, which must stand at exactly 1: the refusal is counted
    // once and under the right reason.
    EXPECT_EQ(statistics.Snapshot().Refusals[static_cast<std::size_t>(testCase.Refusal)], 1u);
  }
  EXPECT_EQ(Exchange(port, RawRequest("GET", "/echo", "Connection: close\r\n")).Responses.at(0).Status, 200);
  THTTPTestConnection slow(port);
  // The header is never finished, so the 300 ms deadline closes this connection without an answer.
  slow.Send("GET /echo HTTP/1.1\r\n");
  EXPECT_TRUE(slow.WaitForClose(3s));

  // The server's own answers count as answered requests, the deadline's close does not.
  EXPECT_TRUE(WaitFor([&] { return statistics.Snapshot().ConnectionsOpen == 0; }));
  const THTTPServerSnapshot snapshot = statistics.Snapshot();
  EXPECT_EQ(snapshot.Refusals[static_cast<std::size_t>(THTTPRefusal::HeaderDeadline)], 1u);
  // Four refusals and the one request answered with 200 make 5. The slow connection got no answer
  // and adds nothing.
  EXPECT_EQ(snapshot.LatencyCount, 5u);
  EXPECT_EQ(snapshot.CallsRunning, 0);
  EXPECT_EQ(snapshot.IoThreads, 2);
  FServer.SetActive(false);
  // The thread count describes the present and falls to 0 with the stop; the count of answered
  // requests is a total and stays.
  EXPECT_EQ(statistics.Snapshot().IoThreads, 0);
  EXPECT_EQ(statistics.Snapshot().LatencyCount, 5u);
}
