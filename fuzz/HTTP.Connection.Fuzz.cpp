// The HTTP connection over the fake stream, with small limits so that every
// refusal is reached. The input's first byte says how many split bytes
// follow (its low four bits), how much one write may take (the next two),
// whether the server begins to stop half-way (the next) and whether the
// client takes what was written only 64 bytes at a time (the last); the split
// bytes give the sizes of the chunks the client's bytes arrive in, in turn,
// so that any field can be split anywhere. Everything the server writes must
// be well-formed responses, one per answer it gives (and interim 100
// Continues): a status line, fields, a Content-Length that frames the body
// (none for 204 and 304, no body for HEAD), JSON that parses, nothing after
// a Connection: close. Once the client has sent everything and shut down
// its side, the connection ends by itself, without a deadline.
#include <array>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/string.hpp>

#include "fuzz/Fuzz.Checks.h"
#include "platform/http/HTTP.Connection.Impl.h"
#include "tests/platform/http/Test.Web.Request.Handler.h"
#include "tests/platform/http/support/HTTP.Fake.Stream.h"

namespace {

// What the server answered, in order, as its observer heard.
struct TAnswer {
  bool Head = false;
  int Status = 0;
};

class TAnswerLog final : public IHTTPExchangeObserver {
 public:
  void OnExchange(const THTTPExchange& aExchange) noexcept override {
    Answers.push_back({aExchange.Method == "HEAD", aExchange.Response.StatusCode});
  }
  std::deque<TAnswer> Answers;
};

THTTPServerLimits FuzzLimits() {
  THTTPServerLimits limits;
  limits.HeaderLimit = 1024;
  limits.BodyLimit = 2048;
  limits.PipelineLimit = 4;
  limits.PipelineByteLimit = 4096;
  limits.StopAnswers = {{"/health", R"({"status":"stopping"})"}};
  return limits;
}

bool IsToken(std::string_view aText) {
  if (aText.empty()) return false;
  for (const char c : aText) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool IsFieldValue(std::string_view aText) {
  for (const char c : aText) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

// Takes the line up to CRLF off the front of aWire.
std::string_view TakeLine(std::string_view& aWire, std::string_view aAll) {
  const std::size_t end = aWire.find("\r\n");
  FuzzRequire(end != std::string_view::npos, "a response header ends without CRLF", aAll);
  const std::string_view line = aWire.substr(0, end);
  aWire.remove_prefix(end + 2);
  return line;
}

// Checks what the server wrote against the answers it gave.
void CheckWire(std::string_view aWire, std::deque<TAnswer> aAnswers) {
  const std::string_view all = aWire;
  bool closed = false;
  while (!aWire.empty()) {
    FuzzRequire(!closed, "bytes follow a response that closed the connection", all);
    const std::string_view statusLine = TakeLine(aWire, all);
    FuzzRequire(statusLine.size() >= 13 && (statusLine.starts_with("HTTP/1.1 ") || statusLine.starts_with("HTTP/1.0 ")) &&
                    statusLine[12] == ' ' && IsFieldValue(statusLine),
                "a malformed status line", statusLine);
    const std::string_view code = statusLine.substr(9, 3);
    FuzzRequire(code.find_first_not_of("0123456789") == std::string_view::npos, "a status that is no number", statusLine);
    const int status = std::stoi(std::string(code));
    std::optional<std::uint64_t> length;
    bool json = false;
    for (std::string_view line = TakeLine(aWire, all); !line.empty(); line = TakeLine(aWire, all)) {
      const std::size_t colon = line.find(':');
      FuzzRequire(colon != std::string_view::npos && IsToken(line.substr(0, colon)) && IsFieldValue(line),
                  "a malformed response field", line);
      const std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      if (value.starts_with(' ')) value.remove_prefix(1);
      if (boost::beast::iequals(name, "content-length")) {
        FuzzRequire(!length, "two Content-Length fields", all);
        FuzzRequire(!value.empty() && value.size() < 12 &&
                        value.find_first_not_of("0123456789") == std::string_view::npos,
                    "an invalid Content-Length", line);
        length = std::stoull(std::string(value));
      } else if (boost::beast::iequals(name, "content-type")) {
        json = value.starts_with("application/json");
      } else if (boost::beast::iequals(name, "transfer-encoding")) {
        FuzzFailure("a response with Transfer-Encoding", line);
      } else if (boost::beast::iequals(name, "connection") && boost::beast::iequals(value, "close")) {
        closed = true;
      }
    }
    if (status == 100) {
      FuzzRequire(!length && !closed, "a 100 Continue with fields", all);
      continue;
    }
    FuzzRequire(status >= 200 && status <= 599, "a status the server never sends", statusLine);
    FuzzRequire(!aAnswers.empty(), "more responses on the wire than answers given", all);
    const TAnswer answer = aAnswers.front();
    aAnswers.pop_front();
    FuzzRequire(status == answer.Status, "a response with another status than its answer", statusLine);
    if (status == 204 || status == 304) {
      FuzzRequire(!length, "a Content-Length on a response without a body", all);
      continue;
    }
    FuzzRequire(length.has_value(), "a response without Content-Length", all);
    if (answer.Head) continue;
    FuzzRequire(*length <= aWire.size(), "a Content-Length beyond what was written", all);
    const std::string_view body = aWire.substr(0, *length);
    aWire.remove_prefix(*length);
    // The test handler's echo repeats request bytes as they came; the
    // server's own answers are valid UTF-8.
    if (json) CheckJsonBody(body, status != 200);
  }
  FuzzRequire(aAnswers.empty(), "answers given that never reached the wire", all);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  if (aSize == 0) return 0;
  const std::uint8_t control = aData[0];
  const std::size_t splitCount = std::min<std::size_t>(control & 0x0f, aSize - 1);
  constexpr std::array<std::size_t, 4> WriteLimits = {SIZE_MAX, 1, 13, 512};
  const std::size_t writeLimit = WriteLimits[(control >> 4) & 3];
  const bool stopHalfWay = (control & 0x40) != 0;
  const bool smallWindow = (control & 0x80) != 0;
  const std::uint8_t* splits = aData + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(aData + 1 + splitCount), aSize - 1 - splitCount);

  static boost::asio::io_context context;
  static TTestWebRequestHandler handler;
  TAnswerLog log;
  THTTPConnectionRegistry registry(handler, FuzzLimits(), std::make_shared<THTTPServerStatistics>(), &log,
                                   std::make_shared<TTestCrossOriginPolicy>());
  const auto wire = std::make_shared<THTTPFakeWire>(boost::asio::make_strand(context));
  wire->SetWriteLimit(writeLimit);
  if (smallWindow) wire->SetReceiveWindow(64);
  std::weak_ptr<THTTPConnection<THTTPFakeStream>> connection;
  {
    auto started = std::make_shared<THTTPConnection<THTTPFakeStream>>(THTTPFakeStream(wire), registry,
                                                                        boost::asio::ip::make_address("192.0.2.1"));
    started->Start();
    connection = started;
  }
  const auto run = [&] {
    context.restart();
    context.poll();
  };
  run();

  std::string received;
  std::size_t chunk = 0;
  for (std::size_t offset = 0; offset < bytes.size(); ++chunk) {
    const std::size_t size = splitCount == 0 ? bytes.size() : std::size_t{splits[chunk % splitCount]} + 1;
    wire->Send(bytes.substr(offset, size));
    offset += size;
    run();
    received += wire->TakeReceived();
    run();
    if (stopHalfWay && offset >= bytes.size() / 2 && !registry.IsStopping()) {
      registry.SetStopping();
      if (const auto live = connection.lock()) live->NotifyStopping();
      run();
    }
  }
  wire->ShutdownSend();
  // Rounds in which nothing more was written; taking what was opens the
  // client's window again.
  for (int idle = 0; idle < 3 && !connection.expired();) {
    run();
    const std::string taken = wire->TakeReceived();
    idle = taken.empty() ? idle + 1 : 0;
    received += taken;
  }
  // What was written before the connection ended is still the client's.
  received += wire->TakeReceived();
  const bool ended = connection.expired();
  if (!ended) {
    wire->Reset();
    run();
  }
  FuzzRequire(connection.expired(), "a reset leaves the connection alive");
  FuzzRequire(ended, "the connection outlives a client that sent everything and shut down its side");
  CheckWire(received, log.Answers);
  return 0;
}
