/*
 * Answers test requests by path, one branch of HandleRequest for each kind, and gives the test a
 * gate that holds /block requests. The test closes the gate, sends its requests, watches
 * GetWaiting rise and then opens the gate. The gate flag and the waiting count share one mutex;
 * the count of handled requests is atomic and needs no lock.
 */
#include "tests/platform/http/Test.Web.Request.Handler.h"

#include <stdexcept>

#include <boost/json.hpp>

namespace {

// Turns "%XX" into the byte its hex digits give, so "a%3Db" becomes "a=b". A '%' with fewer than
// two characters after it stays as it is, and so does '+'; "%zz" makes std::stoi raise.
std::string PercentDecode(const std::string& aText) {
  std::string decoded;
  for (std::size_t index = 0; index < aText.size(); ++index) {
    if (aText[index] == '%' && index + 2 < aText.size()) {
      decoded += static_cast<char>(std::stoi(aText.substr(index + 1, 2), nullptr, 16));
      index += 2;
    } else {
      decoded += aText[index];
    }
  }
  return decoded;
}

}  // namespace

void TTestWebRequestHandler::CloseGate() {
  std::lock_guard lock(FGateMutex);
  FGateOpen = false;
}

void TTestWebRequestHandler::OpenGate() {
  std::lock_guard lock(FGateMutex);
  FGateOpen = true;
  FGateChanged.notify_all();
}

std::size_t TTestWebRequestHandler::GetWaiting() const {
  std::lock_guard lock(FGateMutex);
  return FWaiting;
}

void TTestWebRequestHandler::HandleRequest(TWebRequest& aRequest, TWebResponse& aResponse) {
  // Counted before the path is looked at, so requests that wait or raise count too.
  ++FHandled;
  const std::string& path = aRequest.PathInfo;
  if (path.rfind("/echo", 0) == 0) {
    boost::json::array headers;
    for (const auto& [name, value] : aRequest.Headers) {
      headers.push_back(boost::json::array{boost::json::string(name), boost::json::string(value)});
    }
    boost::json::object echo{{"method", aRequest.Method},         {"path", aRequest.PathInfo},
                             {"query", aRequest.Query},           {"headers", std::move(headers)},
                             {"body", aRequest.Body},             {"client", aRequest.ClientAddress}};
    aResponse.ContentType = "application/json";
    aResponse.Content = boost::json::serialize(echo);
  } else if (path == "/body") {
    aResponse.ContentType = "text/plain";
    aResponse.Content = aRequest.Body;
  } else if (path == "/block") {
    std::unique_lock lock(FGateMutex);
    ++FWaiting;
    // The wait releases FGateMutex while it sleeps; otherwise OpenGate and GetWaiting would block
    // behind the waiting request.
    FGateChanged.wait(lock, [this] { return FGateOpen; });
    --FWaiting;
    aResponse.ContentType = "text/plain";
    aResponse.Content = "released";
  } else if (path.rfind("/status/", 0) == 0) {
    aResponse.StatusCode = std::stoi(path.substr(8));
  } else if (path.rfind("/bytes/", 0) == 0) {
    aResponse.ContentType = aRequest.Query.empty() ? std::string("text/plain") : PercentDecode(aRequest.Query);
    aResponse.Content.assign(std::stoull(path.substr(7)), 'x');
  } else if (path.rfind("/json/", 0) == 0) {
    // Numbered records, so that the body compresses as real data does.
    const std::size_t size = std::stoull(path.substr(6));
    std::string text;
    for (std::size_t record = 0; text.size() + 4 < size; ++record) {
      text += "record " + std::to_string(record * 7919 % 100003) + " of customer " + std::to_string(record) + "; ";
    }
    // The 4 bytes are the brackets and quotes added below. For /json/30 the loop ends with 51
    // characters in two records, the cut leaves 26, and the body has 30.
    text.resize(size - 4);
    aResponse.ContentType = "application/json";
    aResponse.Content = "[\"" + text + "\"]";
  } else if (path.rfind("/named-header/", 0) == 0) {
    const std::string header = PercentDecode(aRequest.Query);
    // Only the first '=' splits: "A=b=c" gives the name "A" and the value "b=c".
    const auto equals = header.find('=');
    aResponse.SetCustomHeader(header.substr(0, equals), header.substr(equals + 1));
    aResponse.ContentType = "text/plain";
    aResponse.Content.assign(std::stoull(path.substr(14)), 'x');
  } else if (path == "/header") {
    aResponse.SetCustomHeader("X-Test", PercentDecode(aRequest.Query));
    aResponse.Content = "header";
  } else if (path == "/throw") {
    throw std::runtime_error("the test handler fails on purpose");
  } else {
    aResponse.StatusCode = 404;
  }
}
