// Reads of the socket that tracks readiness, over loopback: a read that
// filled its buffer leaves the rest readable at once, a short one leaves the
// next read to the client's next bytes, and cancel and end of stream end a
// read that waits.
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "platform/http/HTTP.Readiness.Socket.Posix.h"

using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

class ReadinessSocketTest : public ::testing::Test {
 protected:
  ReadinessSocketTest() {
    tcp::acceptor acceptor(FContext, {net::ip::address_v4::loopback(), 0});
    FClient.connect(acceptor.local_endpoint());
    THTTPSocket accepted(net::make_strand(FContext));
    acceptor.accept(accepted);
    accepted.non_blocking(true);
    FServer.emplace(std::move(accepted));
  }

  void Send(const std::string& aBytes) { net::write(FClient, net::buffer(aBytes)); }

  // Lets the reactor take the edge that the bytes sent so far raised, with
  // no read waiting: what is left to read must then be known without it.
  void TakeTheEdge() {
    net::steady_timer timer(FContext, 20ms);
    bool fired = false;
    timer.async_wait([&](const boost::system::error_code&) { fired = true; });
    FContext.restart();
    while (!fired && FContext.run_one() != 0) {
    }
  }

  // Starts a read of up to aSize bytes and runs what is ready, without
  // waiting for the client.
  void StartRead(std::size_t aSize) {
    FRead.reset();
    FBytes.assign(aSize, '\0');
    FServer->async_read_some(net::buffer(FBytes), [this](const boost::system::error_code& aError, std::size_t aRead) {
      FRead = {aError, FBytes.substr(0, aRead)};
    });
    FContext.restart();
    FContext.poll();
  }

  // The started read's outcome, waiting for it up to five seconds.
  std::pair<boost::system::error_code, std::string> Finish() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!FRead && FContext.run_one_until(deadline) != 0) {
    }
    EXPECT_TRUE(FRead) << "the read did not complete";
    return FRead.value_or(std::pair{net::error::timed_out, std::string()});
  }

  std::pair<boost::system::error_code, std::string> Read(std::size_t aSize) {
    StartRead(aSize);
    return Finish();
  }

  net::io_context FContext;
  tcp::socket FClient{FContext};
  std::optional<THTTPReadinessSocket> FServer;
  std::string FBytes;
  std::optional<std::pair<boost::system::error_code, std::string>> FRead;
};

TEST_F(ReadinessSocketTest, AReadThatFilledItsBufferLeavesTheRestReadableAtOnce) {
  Send("0123456789abcdef");
  TakeTheEdge();
  EXPECT_EQ(Read(10), std::pair(boost::system::error_code(), std::string("0123456789")));
  EXPECT_EQ(Read(10), std::pair(boost::system::error_code(), std::string("abcdef")));
}

TEST_F(ReadinessSocketTest, AfterAShortReadTheNextReadTakesTheClientsNextBytes) {
  for (const std::string bytes : {"GET / HTTP/1.1\r\n\r\n", "a", "the third request"}) {
    StartRead(64);
    EXPECT_FALSE(FRead) << "a read completed before the client sent " << bytes;
    Send(bytes);
    EXPECT_EQ(Finish(), std::pair(boost::system::error_code(), bytes));
  }
}

TEST_F(ReadinessSocketTest, CancelEndsAWaitingRead) {
  Send("abc");
  EXPECT_EQ(Read(64).second, "abc");
  StartRead(64);
  FServer->cancel();
  EXPECT_EQ(Finish().first, net::error::operation_aborted);
  // The socket still reads afterwards.
  Send("def");
  EXPECT_EQ(Read(64).second, "def");
}

TEST_F(ReadinessSocketTest, TheClientsEndOfStreamEndsAWaitingRead) {
  Send("abc");
  EXPECT_EQ(Read(64).second, "abc");
  StartRead(64);
  FClient.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(Finish().first, net::error::eof);
}

}  // namespace
