/*
 * Talks to a server on the loopback address, either with a well-formed HTTP request or with raw
 * bytes, and offers the polling helpers that tests wait with. Both exchanges use a private
 * io_context: each step starts one asynchronous operation, Await runs it to completion, and Check
 * turns a recorded error into an exception. This makes the calls blocking for the caller while the
 * stream's deadlines still apply.
 */
#include "tests/support/Http.Test.Client.h"
#include "tests/support/Http.Test.Response.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Runs the operation started on aContext until it completes; with the
// stream's deadline set, it completes at the latest when the deadline passes.
// (Deadlines of beast::tcp_stream hold for asynchronous operations only.)
void Await(asio::io_context& aContext) {
  // A context that has run out of work counts as stopped, and run would return at once for the
  // next operation without this restart.
  aContext.restart();
  aContext.run();
}

void Check(const beast::error_code& aError, const char* aWhat) {
  if (aError) throw std::runtime_error(std::string(aWhat) + ": " + aError.message());
}

}  // namespace

THttpTestResponse HttpRequest(std::uint16_t aPort, const std::string& aMethod, const std::string& aTarget,
                              const std::string& aBody,
                              const std::vector<std::pair<std::string, std::string>>& aHeaders) {
  asio::io_context context;
  beast::tcp_stream stream(context);
  beast::error_code error;
  const auto record = [&error](beast::error_code aError, auto&&...) { error = aError; };
  // The deadline is set once, so connecting, sending and reading share these 30 seconds.
  stream.expires_after(std::chrono::seconds(30));
  stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), aPort), record);
  Await(context);
  Check(error, "Cannot connect");
  http::request<http::string_body> request(http::string_to_verb(aMethod), aTarget, 11);
  // A method Beast has no verb for is sent by its text.
  if (request.method() == http::verb::unknown) request.method_string(aMethod);
  request.set(http::field::host, "127.0.0.1");
  // set replaces a field of the same name, so a caller can override Host, and of a header given
  // twice the last stays.
  for (const auto& [name, value] : aHeaders) request.set(name, value);
  request.body() = aBody;
  // prepare_payload adds the length, so an empty POST says Content-Length: 0, while a GET without
  // a body carries no length.
  if (!aBody.empty() || aMethod == "POST" || aMethod == "PUT") request.prepare_payload();
  http::async_write(stream, request, record);
  Await(context);
  Check(error, "Cannot send the request");
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // A response to HEAD may announce a length but has no body; without skip the parser would wait
  // for one.
  if (aMethod == "HEAD") parser.skip(true);
  http::async_read(stream, buffer, parser, record);
  Await(context);
  Check(error, "No response");
  THttpTestResponse result = ToTestResponse(parser.get());
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return result;
}

// Returns what arrives until the peer closes, a read fails or the timeout passes; these ends look
// alike to the caller. Only a failed connect or send throws.
std::string HttpRawExchange(std::uint16_t aPort, const std::string& aBytes, std::chrono::milliseconds aTimeout) {
  asio::io_context context;
  beast::tcp_stream stream(context);
  beast::error_code error;
  std::size_t count = 0;
  const auto record = [&](beast::error_code aError, std::size_t aCount = 0) {
    error = aError;
    count = aCount;
  };
  stream.expires_after(aTimeout);
  stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), aPort),
                       [&](beast::error_code aError) { record(aError); });
  Await(context);
  Check(error, "Cannot connect");
  asio::async_write(stream, asio::buffer(aBytes), record);
  Await(context);
  Check(error, "Cannot send");
  std::string received;
  char chunk[4096];
  do {
    // The deadline is renewed for each read, so aTimeout limits the silence between two chunks and
    // not the whole exchange.
    stream.expires_after(aTimeout);
    stream.async_read_some(asio::buffer(chunk), record);
    Await(context);
    // A failed read reports a count of 0, so appending before the error is tested adds nothing
    // stale.
    received.append(chunk, count);
  } while (!error);
  return received;
}

THttpTestResponse ToTestResponse(const http::response<http::string_body>& aResponse) {
  THttpTestResponse result;
  result.Status = static_cast<int>(aResponse.result_int());
  for (const auto& field : aResponse) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // Names are lower-cased, so lookups must use lower case. When a field repeats, its last value
    // stays.
    result.Headers[name] = std::string(field.value());
  }
  result.Body = aResponse.body();
  return result;
}

bool PortAcceptsConnections(std::uint16_t aPort) { return AddressAcceptsConnections("127.0.0.1", aPort); }

bool AddressAcceptsConnections(const std::string& aAddress, std::uint16_t aPort) {
  asio::io_context context;
  tcp::socket socket(context);
  beast::error_code error;
  // A refused or otherwise failed connect gives false instead of throwing; the socket closes on
  // return.
  socket.connect(tcp::endpoint(asio::ip::make_address(aAddress), aPort), error);
  return !error;
}

bool WaitFor(const std::function<bool()>& aCondition, std::chrono::milliseconds aDeadline) {
  const auto end = std::chrono::steady_clock::now() + aDeadline;
  while (std::chrono::steady_clock::now() < end) {
    if (aCondition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check catches a condition that came true during the final sleep, and makes a deadline
  // of zero still test once.
  return aCondition();
}
