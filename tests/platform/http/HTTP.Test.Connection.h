// A client connection under the test's full control: which bytes go out,
// when, and what comes back, for keep-alive, pipelining and deadline tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "tests/support/Http.Test.Client.h"

class THTTPTestConnection {
 public:
  // Connects from aClientAddress, a loopback address (127.0.0.2, ::1, ...),
  // to the same family's loopback at aPort.
  explicit THTTPTestConnection(std::uint16_t aPort, const std::string& aClientAddress = "127.0.0.1");

  void Send(std::string_view aBytes);
  // Reads one response (an interim 100 Continue counts as one). Raises
  // std::runtime_error on timeout or when the server closes first.
  THttpTestResponse ReadResponse(std::chrono::milliseconds aTimeout = std::chrono::seconds(10),
                                 bool aHeadRequest = false);
  // True when the server ends the connection (end of stream or reset)
  // within aTimeout; whatever it sends meanwhile is discarded.
  bool WaitForClose(std::chrono::milliseconds aTimeout);

 private:
  bool RunFor(std::chrono::milliseconds aTimeout);

  boost::asio::io_context FContext;
  boost::asio::ip::tcp::socket FSocket;
  boost::beast::flat_buffer FBuffer;
};

// Splits what a server sent into responses.
std::vector<THttpTestResponse> ParseResponses(const std::string& aBytes);

// A request in bytes: aExtraHeaders end with CRLF each.
std::string RawRequest(const std::string& aMethod, const std::string& aTarget, const std::string& aExtraHeaders = {},
                       const std::string& aBody = {});
