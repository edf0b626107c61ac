// The request parser on its own: what it keeps of a request while the body
// is still arriving.
#include <algorithm>
#include <cstring>
#include <string>

#include <boost/asio/buffer.hpp>
#include <gtest/gtest.h>

#include "platform/http/HTTP.Request.Parser.h"

TEST(THTTPRequestParserTest, TheBodyGrowsWithWhatArrivesNotWithWhatIsDeclared) {
  THTTPRequestParser parser(4096, 16384);
  parser.body_limit(8 * 1024 * 1024);
  parser.eager(true);
  const std::string bytes = "POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 8388608\r\n\r\n" + std::string(100, 'b');
  boost::beast::error_code error;
  std::size_t consumed = 0;
  while (!error && consumed < bytes.size()) {
    consumed += parser.put(boost::asio::buffer(bytes.data() + consumed, bytes.size() - consumed), error);
  }
  EXPECT_FALSE(error) << error.message();
  EXPECT_FALSE(parser.is_done());
  EXPECT_EQ(parser.GetRequest().Body, std::string(100, 'b'));
  EXPECT_LT(parser.GetRequest().Body.capacity(), 64u * 1024);
}

// The connection reads a body of declared length into the room the parser
// makes: each room is at most what is still to come, and at most as large
// again as what has arrived (64 KiB at least), so the body's storage ends at
// its length, never past it.
TEST(THTTPRequestParserTest, ABodyReadIntoItsRoomGrowsInStepsUpToItsLength) {
  struct {
    std::size_t Length;
    std::size_t WithHeader;  // body bytes that arrive with the header
    std::size_t Read;        // bytes each read brings, at most
  } cases[] = {{100, 0, 100}, {100, 40, 7}, {200000, 5, 1000}, {1024 * 1024 + 3, 16000, 16 * 1024},
               {1024 * 1024 + 3, 0, 1024 * 1024 + 3}};
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Length);
    SCOPED_TRACE(testCase.Read);
    std::string body(testCase.Length, '\0');
    for (std::size_t index = 0; index < body.size(); ++index) body[index] = static_cast<char>('a' + index % 23);
    THTTPRequestParser parser(4096, 16384);
    parser.body_limit(8 * 1024 * 1024);
    parser.eager(true);
    const std::string head = "POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body.substr(0, testCase.WithHeader);
    boost::beast::error_code error;
    std::size_t consumed = 0;
    while (!error && consumed < head.size()) {
      consumed += parser.put(boost::asio::buffer(head.data() + consumed, head.size() - consumed), error);
    }
    ASSERT_FALSE(error) << error.message();
    std::size_t arrived = testCase.WithHeader;
    while (!parser.is_done()) {
      const auto room = parser.BodyRoom();
      ASSERT_GT(room.size(), 0u);
      EXPECT_LE(room.size(), body.size() - arrived);
      EXPECT_LE(room.size(), std::max<std::size_t>(64 * 1024, arrived));
      const std::size_t read = std::min(room.size(), testCase.Read);
      std::memcpy(room.data(), body.data() + arrived, read);
      parser.CommitBody(read);
      arrived += read;
    }
    EXPECT_EQ(parser.BodyRoom().size(), 0u);
    EXPECT_EQ(parser.GetRequest().Body, body);
    EXPECT_EQ(parser.GetRequest().Body.capacity(), body.size());
  }
}
