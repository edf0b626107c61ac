// Gzip'd answers over loopback: which clients get them, which answers
// qualify, and that they decode to the bytes the uncoded answer has.
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "tests/platform/http/HTTP.Test.Connection.h"
#include "tests/platform/http/HTTP.Test.Fixture.h"

using namespace std::chrono_literals;

namespace {

using THTTPCompressionTest = THTTPServerTest;
using THeaders = std::vector<std::pair<std::string, std::string>>;

// Decodes chunk by chunk and throws unless aCoded is exactly one complete gzip stream, so a
// truncated body, a damaged one or one with bytes after its end fails the calling test instead of
// yielding partial text.
std::string Gunzip(const std::string& aCoded) {
  z_stream stream{};
  // 15 is zlib's largest window; adding 16 makes inflate accept a gzip wrapper only, so a body in
  // zlib or raw deflate form fails here too.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2 failed");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aCoded.data()));
  stream.avail_in = static_cast<uInt>(aCoded.size());
  std::string decoded;
  int result = Z_OK;
  // Z_OK means progress with more to come. If the input runs out before the stream's end, the next
  // call can make no progress and returns Z_BUF_ERROR, so a truncated or empty body ends the loop
  // rather than spinning in it.
  while (result == Z_OK) {
    char chunk[16384];
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    result = inflate(&stream, Z_NO_FLUSH);
    // avail_out is the room left over: 4096 decoded bytes leave 12288 of 16384, and 4096 are
    // appended.
    decoded.append(chunk, sizeof chunk - stream.avail_out);
  }
  // Input left after Z_STREAM_END means that something follows the gzip trailer. The verdict is
  // taken first so that inflateEnd frees the state before either the throw or the return.
  const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) throw std::runtime_error("the body is not one whole gzip stream");
  return decoded;
}

const THeaders AcceptsGzip{{"Accept-Encoding", "gzip, deflate"}};

// aText as a query: its spaces escaped.
std::string Query(const std::string& aText) {
  std::string query;
  // Only spaces are escaped: "text/html; charset=utf-8" becomes "text/html;%20charset=utf-8".
  // Characters such as '+', '%' and '&' pass through as they are.
  for (const char character : aText) query += character == ' ' ? std::string("%20") : std::string(1, character);
  return query;
}

}  // namespace

// 1024 is the smallest size expected to be coded; its counterpart, 1023, is among the answers
// expected to stay uncoded.
TEST_F(THTTPCompressionTest, AnswersFromOneKiBGoGzipdAndDecodeToTheSameBytes) {
  const auto port = Start();
  for (const std::string target : {"/json/1024", "/json/65536", "/json/1048576", "/bytes/4096"}) {
    SCOPED_TRACE(target);
    const auto plain = HttpRequest(port, "GET", target);
    const auto coded = HttpRequest(port, "GET", target, {}, AcceptsGzip);
    ASSERT_EQ(coded.Status, 200);
    EXPECT_EQ(coded.Header("content-encoding"), "gzip");
    EXPECT_EQ(coded.Header("vary"), "Accept-Encoding");
    // The length has to count the coded bytes that are sent, not the decoded ones.
    EXPECT_EQ(coded.Header("content-length"), std::to_string(coded.Body.size()));
    // Shows that coding really saved space: the 1024-byte answer must come down to under 512.
    EXPECT_LT(coded.Body.size(), plain.Body.size() / 2);
    EXPECT_EQ(Gunzip(coded.Body), plain.Body);
    // The uncoded answer says that another client may get another one.
    EXPECT_EQ(plain.Header("content-encoding"), "");
    EXPECT_EQ(plain.Header("vary"), "Accept-Encoding");
  }
}

// Each case changes only the request's header. An entry naming gzip outranks "*", a zero or
// invalid weight refuses it, and a higher weight for identity keeps the answer uncoded.
TEST_F(THTTPCompressionTest, AcceptEncodingIsReadWithItsWeights) {
  const auto port = Start();
  const struct {
    const char* Name;
    THeaders Headers;
    bool Gzip;
  } cases[] = {
      {"no Accept-Encoding", {}, false},
      {"an empty one", {{"Accept-Encoding", ""}}, false},
      {"gzip", {{"Accept-Encoding", "gzip"}}, true},
      {"GZip, in any case", {{"Accept-Encoding", "GZip"}}, true},
      {"x-gzip, its old name", {{"Accept-Encoding", "x-gzip"}}, true},
      {"among others", {{"Accept-Encoding", "br, gzip, zstd"}}, true},
      {"with a weight", {{"Accept-Encoding", "deflate, gzip;q=0.5"}}, true},
      {"with the least weight", {{"Accept-Encoding", "gzip;q=0.001"}}, true},
      {"weight 1.000 with spaces", {{"Accept-Encoding", "gzip ; Q=1.000"}}, true},
      {"refused with q=0", {{"Accept-Encoding", "gzip;q=0"}}, false},
      {"refused with q=0.000", {{"Accept-Encoding", "gzip;q=0.000"}}, false},
      {"a weight beyond 1 is none", {{"Accept-Encoding", "gzip;q=1.5"}}, false},
      {"a weight that is no number is none", {{"Accept-Encoding", "gzip;q=high"}}, false},
      {"others only", {{"Accept-Encoding", "br, deflate"}}, false},
      {"identity only", {{"Accept-Encoding", "identity"}}, false},
      {"any", {{"Accept-Encoding", "*"}}, true},
      {"any refused", {{"Accept-Encoding", "*;q=0"}}, false},
      {"any but gzip", {{"Accept-Encoding", "*, gzip;q=0"}}, false},
      {"gzip though not any", {{"Accept-Encoding", "gzip, *;q=0"}}, true},
      {"identity preferred", {{"Accept-Encoding", "gzip;q=0.5, identity;q=0.8"}}, false},
      {"gzip preferred", {{"Accept-Encoding", "gzip;q=0.8, identity;q=0.5"}}, true},
      {"identity refused", {{"Accept-Encoding", "identity;q=0, gzip"}}, true},
      {"over two lines", {{"Accept-Encoding", "br"}, {"Accept-Encoding", "gzip"}}, true},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    // 4096 bytes is well over the size from which answers are coded, so the header alone decides.
    const auto answer = HttpRequest(port, "GET", "/json/4096", {}, testCase.Headers);
    EXPECT_EQ(answer.Header("content-encoding"), testCase.Gzip ? "gzip" : "");
    // Expected for uncoded answers as well: the choice depended on the request, and a cache must
    // know that whichever form it stored.
    EXPECT_EQ(answer.Header("vary"), "Accept-Encoding");
    // An uncoded body has exactly 4096 bytes, which makes the comparison false, as Gzip is in
    // those cases.
    EXPECT_EQ(answer.Body.size() < 4096, testCase.Gzip);
  }
}

TEST_F(THTTPCompressionTest, SmallAndUntextualAnswersGoAsTheyWere) {
  const auto port = Start();
  const struct {
    const char* Target;
    int Status;
    std::size_t Length;
    // Empty unless the handler sets a coding itself, as the br case does; that coding must survive
    // and not be wrapped in gzip.
    const char* Coding = "";
  } cases[] = {
      {"/json/1023", 200, 1023},
      {"/bytes/4096?image%2Fpng", 200, 4096},
      {"/bytes/4096?application%2Foctet-stream", 200, 4096},
      {"/bytes/4096?application%2Fvnd.openxmlformats-officedocument.wordprocessingml.document", 200, 4096},
      {"/named-header/4096?Content-Encoding=br", 200, 4096, "br"},  // coded by the method
      {"/status/204", 204, 0},
      {"/status/404", 404, 0},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Target);
    const auto answer = HttpRequest(port, "GET", testCase.Target, {}, AcceptsGzip);
    EXPECT_EQ(answer.Status, testCase.Status);
    EXPECT_EQ(answer.Body.size(), testCase.Length);
    EXPECT_EQ(answer.Header("content-encoding"), testCase.Coding);
    // These answers are the same for every Accept-Encoding, so they must not claim to vary by it,
    // even though this client accepts gzip.
    EXPECT_EQ(answer.Header("vary"), "");
  }
}

// The types cover a parameter after the type, mixed case, the +json and +xml suffixes and a
// leading space; none of these may keep a textual answer from being coded.
TEST_F(THTTPCompressionTest, TextualTypesGoGzipd) {
  const auto port = Start();
  for (const std::string type : {"text/html; charset=utf-8", "application/json", "Application/JSON",
                                 "application/problem+json", "image/svg+xml", "application/xml",
                                 "text/javascript", " text/css"}) {
    SCOPED_TRACE(type);
    const auto answer = HttpRequest(port, "GET", "/bytes/4096?" + Query(type), {}, AcceptsGzip);
    EXPECT_EQ(answer.Header("content-encoding"), "gzip");
  }
}

// The method's own Vary is kept, with Accept-Encoding added where it is not
// covered already.
TEST_F(THTTPCompressionTest, AMethodsVaryGainsAcceptEncoding) {
  const auto port = Start();
  const struct {
    // Set is the Vary value the handler is asked to send, Sent the one the client must see. A name
    // already listed matches in any case and keeps its spelling, "*" covers everything, and an
    // empty value gains no stray comma.
    const char* Set;
    const char* Sent;
  } cases[] = {
      {"Origin", "Origin, Accept-Encoding"},
      {"Origin, accept-encoding", "Origin, accept-encoding"},
      {"*", "*"},
      {"", "Accept-Encoding"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Set);
    const auto answer =
        HttpRequest(port, "GET", "/named-header/4096?Vary=" + Query(testCase.Set), {}, AcceptsGzip);
    EXPECT_EQ(answer.Header("content-encoding"), "gzip");
    EXPECT_EQ(answer.Header("vary"), testCase.Sent);
  }
}

TEST_F(THTTPCompressionTest, HeadCarriesTheHeadersOfTheGetWithoutItsBody) {
  const auto port = Start();
  const auto get = HttpRequest(port, "GET", "/json/65536", {}, AcceptsGzip);
  // One connection is kept for both requests, so that body bytes wrongly sent after the HEAD
  // answer would turn up in front of the next one.
  THTTPTestConnection connection(port);
  connection.Send(RawRequest("HEAD", "/json/65536", "Accept-Encoding: gzip\r\n"));
  const auto head = connection.ReadResponse(10s, true);
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Body, "");
  // content-length must match too, so HEAD has to report the length of the coded body although it
  // sends none.
  for (const char* name : {"content-length", "content-encoding", "vary", "content-type"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(head.Header(name), get.Header(name));
  }
  // No body followed: the next answer on the connection is the next request's.
  connection.Send(RawRequest("GET", "/header?next"));
  EXPECT_EQ(connection.ReadResponse().Header("x-test"), "next");
}

TEST_F(THTTPCompressionTest, WithCompressionOffEveryAnswerGoesAsTheHandlerMadeIt) {
  // Set before Start, so the setting is in place before the first request.
  FServer.GetLimits().Compression = false;
  const auto port = Start();
  const auto answer = HttpRequest(port, "GET", "/json/65536", {}, AcceptsGzip);
  EXPECT_EQ(answer.Body.size(), 65536u);
  EXPECT_EQ(answer.Header("content-encoding"), "");
  // With compression off there is one form of the answer, so nothing varies by Accept-Encoding.
  EXPECT_EQ(answer.Header("vary"), "");
}
