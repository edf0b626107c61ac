// A small blocking HTTP/1.1 client for tests: real sockets on loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct THttpTestResponse {
  int Status = 0;
  std::map<std::string, std::string> Headers;  // names in lower case
  std::string Body;

  std::string Header(const std::string& aLowerCaseName) const {
    auto found = Headers.find(aLowerCaseName);
    return found == Headers.end() ? std::string() : found->second;
  }
};

// Sends one request on a new connection and reads the response. Raises
// std::runtime_error when the connection fails or the response is malformed.
THttpTestResponse HttpRequest(std::uint16_t aPort, const std::string& aMethod, const std::string& aTarget,
                              const std::string& aBody = {},
                              const std::vector<std::pair<std::string, std::string>>& aHeaders = {});

// Sends raw bytes on a new connection and returns everything the server sends
// until it closes the connection or the timeout passes.
std::string HttpRawExchange(std::uint16_t aPort, const std::string& aBytes,
                            std::chrono::milliseconds aTimeout = std::chrono::seconds(5));

// True when something accepts TCP connections on 127.0.0.1:aPort.
bool PortAcceptsConnections(std::uint16_t aPort);
// True when something accepts TCP connections on aAddress ("::1") at aPort.
bool AddressAcceptsConnections(const std::string& aAddress, std::uint16_t aPort);

// Polls aCondition until it holds or the deadline passes; returns its last answer.
bool WaitFor(const std::function<bool()>& aCondition, std::chrono::milliseconds aDeadline = std::chrono::seconds(10));
