#include "platform/http/HTTP.Session.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "contracts/Web.Contract.h"
#include "platform/http/HTTP.Io.Thread.Pool.h"

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

namespace {

// Bytes asked of the socket per read.
constexpr std::size_t kReadChunk = 16 * 1024;
// How long a connection closed by the server keeps draining what the client
// still sends, so that the client reads the last response instead of a reset.
constexpr std::chrono::milliseconds kLingerTime{2000};

}  // namespace

THTTPSessionRegistry::TEntry THTTPSessionRegistry::Add(std::weak_ptr<THTTPSession> aSession) {
  std::lock_guard lock(FMutex);
  return FSessions.insert(FSessions.end(), std::move(aSession));
}

void THTTPSessionRegistry::Remove(TEntry aEntry) {
  std::lock_guard lock(FMutex);
  FSessions.erase(aEntry);
  if (FSessions.empty()) {
    FEmptied.notify_all();
  }
}

std::vector<std::shared_ptr<THTTPSession>> THTTPSessionRegistry::Snapshot() {
  std::vector<std::shared_ptr<THTTPSession>> sessions;
  std::lock_guard lock(FMutex);
  sessions.reserve(FSessions.size());
  for (const auto& weak : FSessions) {
    if (auto session = weak.lock()) {
      sessions.push_back(std::move(session));
    }
  }
  return sessions;
}

bool THTTPSessionRegistry::WaitUntilEmpty(std::chrono::steady_clock::time_point aDeadline) {
  std::unique_lock lock(FMutex);
  return FEmptied.wait_until(lock, aDeadline, [&] { return FSessions.empty(); });
}

void THTTPSessionRegistry::WaitUntilEmpty() {
  std::unique_lock lock(FMutex);
  FEmptied.wait(lock, [&] { return FSessions.empty(); });
}

THTTPSession::THTTPSession(THTTPSocket&& aSocket, THTTPSessionRegistry& aRegistry)
    : FSocket(std::move(aSocket)), FTimer(FSocket.get_executor()), FRegistry(aRegistry) {}

THTTPSession::~THTTPSession() {
  if (FEntry) {
    FRegistry.Remove(*FEntry);
  }
}

void THTTPSession::Start() {
  FEntry = FRegistry.Add(weak_from_this());
  net::dispatch(FSocket.get_executor(), [self = shared_from_this()] {
    beast::error_code error;
    // Writes are tried at once and must never block the lane.
    self->FSocket.non_blocking(true, error);
    if (error) {
      self->Close();
      return;
    }
    self->Parse();
  });
}

void THTTPSession::NotifyStopping() {
  net::post(FSocket.get_executor(), [self = shared_from_this()] {
    // Bytes already received but not yet read start a request too.
    beast::error_code error;
    const bool bytesWaiting = self->FSocket.available(error) > 0;
    if (!self->FClosing && !self->FRequestStarted && !bytesWaiting && self->FWrites.empty()) {
      self->Close();
    }
  });
}

void THTTPSession::ForceClose() {
  net::post(FSocket.get_executor(), [self = shared_from_this()] { self->Close(); });
}

void THTTPSession::BeginRequest() {
  const auto& limits = FRegistry.GetLimits();
  FParser.emplace();
  FParser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.HeaderLimit, UINT32_MAX)));
  FParser->body_limit(limits.BodyLimit);
  FFoldDetector.Reset();
  FHeaderBytes = 0;
  FRequestStarted = false;
  SetReadBudget(FFirstRequest ? limits.HeaderDeadline : limits.KeepAliveIdle);
}

// The deadline of a phase counts from its start; it is fixed at the first
// read of the phase, so that a request that arrives whole costs no clock read.
void THTTPSession::SetReadBudget(std::chrono::milliseconds aBudget) {
  FReadBudget = aBudget;
  FReadDeadlineFixed = false;
}

// Parses what the buffer holds, request after request (pipelining), and
// reads more when a request is incomplete.
void THTTPSession::Parse() {
  const auto& limits = FRegistry.GetLimits();
  while (!FClosing) {
    if (FParser && FParser->is_done()) {
      HandleRequest();
      continue;
    }
    if (FWrites.size() >= limits.PipelineLimit) {
      FReadPaused = true;
      return;
    }
    if (!FParser) {
      BeginRequest();
    }
    if (FBuffer.size() == 0) {
      StartRead();
      return;
    }
    if (!FRequestStarted) {
      // The header deadline counts from the request's first byte.
      FRequestStarted = true;
      SetReadBudget(limits.HeaderDeadline);
    }
    if (!FParser->is_header_done()) {
      bool needMore = false;
      if (!ParseHeaderStep(needMore)) {
        return;
      }
      if (needMore) {
        StartRead();
        return;
      }
      continue;
    }
    beast::error_code error;
    FBuffer.consume(FParser->put(FBuffer.data(), error));
    if (error == http::error::need_more) {
      StartRead();
      return;
    }
    if (error) {
      Fail(ClassifyParserError(error, limits.HeaderLimit, limits.BodyLimit));
      return;
    }
  }
}

// One parser step while the header is incomplete. False when the request
// failed and the session answered it.
bool THTTPSession::ParseHeaderStep(bool& aNeedMore) {
  const auto& limits = FRegistry.GetLimits();
  beast::error_code error;
  const auto data = FBuffer.data();
  const auto consumed = FParser->put(data, error);
  FHeaderBytes += consumed;
  const bool folded = FFoldDetector.Scan({static_cast<const char*>(data.data()), consumed});
  FBuffer.consume(consumed);
  if (folded) {
    Fail({THTTPProtocolError::MalformedRequest, "Header line folding (obs-fold) is not allowed"});
    return false;
  }
  // The parser limits the header per call; the limit holds for the header as a whole.
  if ((error == http::error::need_more && FHeaderBytes + FBuffer.size() > limits.HeaderLimit) ||
      (!error && FHeaderBytes > limits.HeaderLimit)) {
    error = http::error::header_limit;
  }
  if (error == http::error::need_more) {
    aNeedMore = true;
    return true;
  }
  if (error) {
    Fail(ClassifyParserError(error, limits.HeaderLimit, limits.BodyLimit));
    return false;
  }
  if (!FParser->is_header_done()) {
    return true;
  }
  if (auto fault = CheckRequestFraming(FParser->GetRequest(), FParser->GetVersion())) {
    Fail(*fault);
    return false;
  }
  if (FRegistry.IsStopping()) {
    Fail({THTTPProtocolError::ServerStopping, "The server is stopping"});
    return false;
  }
  FParser->eager(true);
  if (!FParser->is_done()) {
    SetReadBudget(limits.BodyDeadline);
    if (FParser->GetVersion() >= 11 && beast::iequals(FParser->GetRequest().GetHeader("expect"), "100-continue")) {
      QueueContinue();
    }
  }
  return true;
}

void THTTPSession::StartRead() {
  if (!FReadDeadlineFixed) {
    FReadDeadline = TClock::now() + FReadBudget;
    FReadDeadlineFixed = true;
  }
  FReading = true;
  WatchDeadlines();
  FSocket.async_read_some(FBuffer.prepare(kReadChunk),
                          beast::bind_front_handler(&THTTPSession::OnRead, shared_from_this()));
}

void THTTPSession::OnRead(const beast::error_code& aError, std::size_t aBytes) {
  FReading = false;
  if (FClosed) {
    return;
  }
  if (FLingering) {
    if (aError) {
      Close();
      return;
    }
    FBuffer.clear();
    StartRead();
    return;
  }
  if (aError) {
    // End of stream or reset: no further request will come. Responses
    // still queued go out to a client that only shut down its sending side.
    if (aError == net::error::eof && !FWrites.empty()) {
      FClosing = true;
      return;
    }
    Close();
    return;
  }
  FBuffer.commit(aBytes);
  Parse();
}

void THTTPSession::HandleRequest() {
  TWebRequest request = std::move(FParser->GetRequest());
  const unsigned version = FParser->GetVersion();
  const bool headRequest = FParser->IsHeadRequest();
  bool keepAlive = FParser->keep_alive();
  FParser.reset();
  FFirstRequest = false;
  TWebResponse response;
  if (FRegistry.IsStopping()) {
    SetProtocolErrorResponse(response, THTTPProtocolError::ServerStopping, "The server is stopping");
    keepAlive = false;
  } else {
    Dispatch(request, response);
    // A stop that began while the handler ran ends the connection after this response.
    keepAlive = keepAlive && !FRegistry.IsStopping();
  }
  Queue(std::move(response), version, keepAlive, headRequest);
}

void THTTPSession::Dispatch(TWebRequest& aRequest, TWebResponse& aResponse) {
  try {
    THTTPIoThreadPool::THandlerCall call;
    FRegistry.GetHandler().HandleRequest(aRequest, aResponse);
  } catch (...) {
    // The handler promises not to raise; a broken one must not take the
    // connection's thread down.
    SetProtocolErrorResponse(aResponse, THTTPProtocolError::HandlerFailed, "The server failed while handling the request");
  }
}

void THTTPSession::Fail(const THTTPRequestFault& aFault) {
  const unsigned version = FParser && FParser->is_header_done() ? FParser->GetVersion() : 11;
  FParser.reset();
  TWebResponse response;
  SetProtocolErrorResponse(response, aFault.Error, aFault.Message);
  Queue(std::move(response), version, false, false);
}

void THTTPSession::Queue(TWebResponse&& aResponse, unsigned aVersion, bool aKeepAlive, bool aHeadRequest) {
  if (!aKeepAlive) {
    FClosing = true;
  }
  SerializeResponse(std::move(aResponse), aVersion, aKeepAlive, aHeadRequest, FWrites.emplace_back());
  if (!FWriting) {
    Flush();
  }
}

void THTTPSession::QueueContinue() {
  SerializeContinue(FWrites.emplace_back());
  if (!FWriting) {
    Flush();
  }
}

// Writes queued responses without blocking; waits for the client only when
// its receive window is full.
void THTTPSession::Flush() {
  while (!FWrites.empty()) {
    const auto& front = FWrites.front();
    const std::size_t headerLeft = front.Header.size() - std::min(FWritten, front.Header.size());
    const std::size_t bodySent = FWritten - (front.Header.size() - headerLeft);
    const std::array<net::const_buffer, 2> buffers{
        net::buffer(front.Header.data() + front.Header.size() - headerLeft, headerLeft),
        net::buffer(front.Body.data() + bodySent, front.Body.size() - bodySent)};
    beast::error_code error;
    const std::size_t written = FSocket.write_some(buffers, error);
    if (error == net::error::would_block || error == net::error::try_again) {
      FWriting = true;
      FWriteDeadline = TClock::now() + FRegistry.GetLimits().ResponseDeadline;
      WatchDeadlines();
      FSocket.async_wait(THTTPSocket::wait_write,
                         beast::bind_front_handler(&THTTPSession::OnWritable, shared_from_this()));
      return;
    }
    if (error) {
      Close();
      return;
    }
    FWritten += written;
    if (FWritten == front.Header.size() + front.Body.size()) {
      FWrites.pop_front();
      FWritten = 0;
    }
  }
  if (FClosing && !FClosed) {
    BeginLinger();
  }
}

void THTTPSession::OnWritable(const beast::error_code& aError) {
  FWriting = false;
  if (FClosed) {
    return;
  }
  if (aError) {
    Close();
    return;
  }
  Flush();
  if (!FWriting && FReadPaused && !FClosing) {
    FReadPaused = false;
    Parse();
  }
}

void THTTPSession::BeginLinger() {
  if (FLingering) {
    return;
  }
  FLingering = true;
  beast::error_code error;
  FSocket.shutdown(net::ip::tcp::socket::shutdown_send, error);
  if (error) {
    Close();
    return;
  }
  FBuffer.clear();
  SetReadBudget(kLingerTime);
  if (FReading) {
    // The read already waiting keeps its place; only its deadline moves.
    FReadDeadline = TClock::now() + FReadBudget;
    FReadDeadlineFixed = true;
    WatchDeadlines();
  } else {
    StartRead();
  }
}

// Keeps the timer at or before the nearest deadline of what the session
// waits for. Moving a deadline later costs nothing: the timer, when it
// fires early, only sets itself again.
void THTTPSession::WatchDeadlines() {
  std::optional<TClock::time_point> nearest;
  if (FReading) {
    nearest = FReadDeadline;
  }
  if (FWriting && (!nearest || FWriteDeadline < *nearest)) {
    nearest = FWriteDeadline;
  }
  if (!nearest || (FTimerArmed && FTimerExpiry <= *nearest)) {
    return;
  }
  FTimerArmed = true;
  FTimerExpiry = *nearest;
  FTimer.expires_at(*nearest);
  FTimer.async_wait(beast::bind_front_handler(&THTTPSession::OnTimer, shared_from_this()));
}

void THTTPSession::OnTimer(const beast::error_code& aError) {
  if (aError == net::error::operation_aborted) {
    return;  // moved earlier, or the session closed
  }
  FTimerArmed = false;
  if (FClosed) {
    return;
  }
  const auto now = TClock::now();
  if ((FReading && FReadDeadline <= now) || (FWriting && FWriteDeadline <= now)) {
    Close();
    return;
  }
  WatchDeadlines();
}

void THTTPSession::Close() {
  if (FClosed) {
    return;
  }
  FClosed = true;
  FClosing = true;
  beast::error_code ignored;
  FSocket.close(ignored);
  FTimer.cancel();
}
