#include "tests/platform/http/HTTP.Test.Connection.h"
#include "tests/support/Http.Test.Response.h"

#include <array>
#include <functional>
#include <stdexcept>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

THTTPTestConnection::THTTPTestConnection(std::uint16_t aPort, const std::string& aClientAddress) : FSocket(FContext) {
  // Every address of 127.0.0.0/8 is loopback: binding one makes the server
  // see the connection come from it.
  const auto client = asio::ip::make_address(aClientAddress);
  FSocket.open(client.is_v4() ? tcp::v4() : tcp::v6());
  FSocket.bind(tcp::endpoint(client, 0));
  FSocket.connect(tcp::endpoint(asio::ip::make_address(client.is_v4() ? "127.0.0.1" : "::1"), aPort));
  FSocket.set_option(tcp::no_delay(true));
}

void THTTPTestConnection::Send(std::string_view aBytes) {
  asio::write(FSocket, asio::buffer(aBytes.data(), aBytes.size()));
}

// Runs the reads under way on the connection's own context for at most
// aTimeout, then closes the socket, which ends them. True when they ended by
// themselves. The deadline is the context's own wait, not a timer: on Windows
// a context with a timer runs a thread of its own, and a thousand of those
// fill a 32-bit process's address space.
bool THTTPTestConnection::RunFor(std::chrono::milliseconds aTimeout) {
  FContext.restart();
  FContext.run_for(aTimeout);
  if (FContext.stopped()) {
    return true;
  }
  beast::error_code ignored;
  FSocket.close(ignored);
  FContext.run();
  return false;
}

THttpTestResponse THTTPTestConnection::ReadResponse(std::chrono::milliseconds aTimeout, bool aHeadRequest) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  parser.skip(aHeadRequest);
  beast::error_code error;
  http::async_read(FSocket, FBuffer, parser, [&](const beast::error_code& aError, std::size_t) { error = aError; });
  if (!RunFor(aTimeout)) {
    throw std::runtime_error("No response within " + std::to_string(aTimeout.count()) + " ms");
  }
  if (error) {
    throw std::runtime_error("No response: " + error.message());
  }
  return ToTestResponse(parser.get());
}

bool THTTPTestConnection::WaitForClose(std::chrono::milliseconds aTimeout) {
  FBuffer.clear();
  std::array<char, 4096> chunk{};
  std::function<void(const beast::error_code&, std::size_t)> onRead = [&](const beast::error_code& aError,
                                                                         std::size_t) {
    if (!aError) {
      FSocket.async_read_some(asio::buffer(chunk), onRead);
    }
  };
  FSocket.async_read_some(asio::buffer(chunk), onRead);
  return RunFor(aTimeout);
}

std::vector<THttpTestResponse> ParseResponses(const std::string& aBytes) {
  std::vector<THttpTestResponse> responses;
  std::string_view rest(aBytes);
  while (!rest.empty()) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    beast::error_code error;
    const auto consumed = parser.put(asio::buffer(rest.data(), rest.size()), error);
    if (error || !parser.is_done()) {
      break;
    }
    responses.push_back(ToTestResponse(parser.get()));
    rest.remove_prefix(consumed);
  }
  return responses;
}

std::string RawRequest(const std::string& aMethod, const std::string& aTarget, const std::string& aExtraHeaders,
                       const std::string& aBody) {
  std::string request = aMethod + " " + aTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + aExtraHeaders;
  if (!aBody.empty() || aMethod == "POST") {
    request += "Content-Length: " + std::to_string(aBody.size()) + "\r\n";
  }
  return request + "\r\n" + aBody;
}
