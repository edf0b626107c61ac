// The request parser on its own: what it keeps of a request while the body
// is still arriving.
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
