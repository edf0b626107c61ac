// The member definitions of THTTPConnection, for the translation units that
// instantiate it: HTTP.Connection.Posix.cpp and HTTP.Connection.Win32.cpp for
// the platform's stream, tests for a fake one.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http/HTTP.Connection.h"
#include "platform/http/HTTP.Io.Thread.Pool.h"
#include "platform/http/HTTP.Protocol.Error.h"

template <class TStream>
THTTPConnection<TStream>::THTTPConnection(TStream&& aStream, THTTPConnectionRegistry& aRegistry,
                                          const boost::asio::ip::address& aPeer)
    : FStream(std::move(aStream)), FTimer(FStream.get_executor()), FRegistry(aRegistry), FPeer(aRegistry, aPeer) {
  FMayBeHTTP2 = HTTP2ServedOn<TStream> && aRegistry.GetLimits().Http2;
}

template <class TStream>
THTTPConnection<TStream>::~THTTPConnection() {
  FRegistry.Release(FHeldBody + FHeldAnswers);
}

template <class TStream>
THTTPWireResponse& THTTPConnection<TStream>::ThreadResponse() {
  thread_local THTTPWireResponse response;
  return response;
}

template <class TStream>
void THTTPConnection<TStream>::Start() {
  FConnectionRefused = !FPeer.Register(this->weak_from_this());
  SetReadBudget(FRegistry.GetLimits().HeaderDeadline, THTTPRefusal::HeaderDeadline);
  boost::asio::dispatch(FStream.get_executor(), [self = this->shared_from_this()] { self->Parse(); });
}

template <class TStream>
void THTTPConnection<TStream>::NotifyStopping() {
  boost::asio::post(FStream.get_executor(), [self = this->shared_from_this()] {
    // The outstanding read may already hold the first bytes of a request,
    // its completion queued behind this: it is cancelled rather than the
    // stream closed, and OnRead decides once it knows what it read.
    if (self->FPhase == TPhase::Reading && self->FReadPending && !self->FRequestStarted && self->FWrites.empty()) {
      boost::beast::error_code ignored;
      self->FStream.cancel(ignored);
    }
  });
}

// A read that the stop cancelled before any byte came: the connection is
// idle and closes, unless bytes arrived meanwhile; those start a request.
template <class TStream>
void THTTPConnection<TStream>::CloseIfIdle() {
  boost::beast::error_code error;
  if (FStream.available(error) > 0) {
    StartRead();
    return;
  }
  EnterPhase(TPhase::Closed);
}

template <class TStream>
bool THTTPConnection<TStream>::ForceClose() {
  auto state = TCallState::Running;
  if (FCallState.compare_exchange_strong(state, TCallState::Abandoning, std::memory_order_acq_rel)) {
    // The handler holds the strand, so a close posted there would wait for
    // the call. The stream is shut down from here instead; nothing else
    // touches it until the call returns, and then the strand waits for
    // Abandoned before it closes the stream.
    boost::beast::error_code ignored;
    FStream.shutdown(TStream::shutdown_both, ignored);
    FCallState.store(TCallState::Abandoned, std::memory_order_release);
    return true;
  }
  if (state != TCallState::Idle) {
    return true;  // abandoned before
  }
  boost::asio::post(FStream.get_executor(), [self = this->shared_from_this()] { self->EnterPhase(TPhase::Closed); });
  return false;
}

template <class TStream>
void THTTPConnection<TStream>::EnterPhase(TPhase aPhase) {
  if (FPhase == aPhase || FPhase == TPhase::Closed) {
    return;
  }
  FPhase = aPhase;
  switch (aPhase) {
    case TPhase::Reading:
      // From Paused: the queued responses are written.
      Parse();
      return;
    case TPhase::Paused:
    case TPhase::Draining:
      // Parse stops reading; the queued responses are being written.
      return;
    case TPhase::Lingering: {
      // From Draining, once the queue is empty; no read is outstanding then,
      // since Draining starts only where no read is.
      boost::beast::error_code error;
      FStream.shutdown(TStream::shutdown_send, error);
      if (error) {
        EnterPhase(TPhase::Closed);
        return;
      }
      FBuffer.clear();
      SetReadBudget(FRegistry.GetLimits().Linger, std::nullopt);
      StartRead();
      return;
    }
    case TPhase::Closed: {
      boost::beast::error_code ignored;
      FStream.close(ignored);
      FTimer.cancel();
      return;
    }
  }
}

// The first byte of a request is there: the parser is made for it, and the
// header deadline counts from now.
template <class TStream>
void THTTPConnection<TStream>::BeginRequest() {
  const auto& limits = FRegistry.GetLimits();
  FParser = std::make_unique<THTTPRequestParser>(limits.ChunkLineLimit, limits.HeaderLimit);
  FParser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.HeaderLimit, UINT32_MAX)));
  FParser->body_limit(limits.BodyLimit);
  FFoldDetector.Reset();
  FHeaderBytes = 0;
  FBodyNeedsMore = false;
  FRequestStarted = true;
  FRequestStart = TClock::now();
  SetReadBudget(limits.HeaderDeadline, THTTPRefusal::HeaderDeadline);
}

template <class TStream>
void THTTPConnection<TStream>::SetReadBudget(std::chrono::milliseconds aBudget,
                                             std::optional<THTTPRefusal> aRefusal) {
  FReadBudget = aBudget;
  FReadRefusal = aRefusal;
  FReadDeadline.reset();
}

// Parses what the buffer holds, request after request (pipelining), and
// reads more when a request is incomplete. Runs with no read outstanding.
template <class TStream>
void THTTPConnection<TStream>::Parse() {
  namespace http = boost::beast::http;
  const auto& limits = FRegistry.GetLimits();
  while (FPhase == TPhase::Reading) {
    if (FParser && FParser->is_done()) {
      HandleRequest();
      continue;
    }
    if (IsPipelineFull()) {
      EnterPhase(TPhase::Paused);
      return;
    }
    if (!FParser) {
      if (!SkipBlankLines()) {
        WaitForRequest();
        return;
      }
      // A TLS handshake record (0x16) begins no request, and the client
      // could read no answer: it is refused now, not at the header deadline.
      if (*static_cast<const unsigned char*>(FBuffer.data().data()) == 0x16) {
        FRegistry.GetStatistics().CountRefusal(THTTPRefusal::TlsOnPlainPort);
        EnterPhase(TPhase::Closed);
        return;
      }
      if (FMayBeHTTP2) {
        const TPreface preface = FindPreface();
        if (preface == TPreface::Partial) {
          StartRead();
          return;
        }
        if (preface == TPreface::Whole) {
          HandOverToHTTP2();
          return;
        }
        FMayBeHTTP2 = false;
      }
      BeginRequest();
    }
    if (FBuffer.size() == 0) {
      if (HoldChunkedBody()) {
        StartRead();
      }
      return;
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
    // Beast 1.81 asserts that a chunk header it asked more bytes for comes
    // back with at least those of a whole last chunk ("0\r\n\r\n"), which
    // a last chunk split across reads breaks; with fewer it could not end.
    if (FBodyNeedsMore && FBuffer.size() < LastChunkBytes) {
      ReadMoreChunkFraming();
      return;
    }
    boost::beast::error_code error;
    FParser->BeginPut(FBuffer.data().data());
    FBuffer.consume(FParser->put(FBuffer.data(), error));
    FBodyNeedsMore = error == http::error::need_more;
    if (FBodyNeedsMore) {
      ReadMoreChunkFraming();
      return;
    }
    if (error) {
      const auto fault = FParser->TakeFault();
      Fail(fault ? *fault : ClassifyParserError(error, limits.HeaderLimit, limits.BodyLimit));
      return;
    }
  }
}

// Whether the buffer starts with the HTTP/2 preface, or with as much of it
// as has arrived.
template <class TStream>
auto THTTPConnection<TStream>::FindPreface() const -> TPreface {
  const auto data = FBuffer.data();
  const std::string_view seen(static_cast<const char*>(data.data()), data.size());
  if (!HTTP2Preface.starts_with(seen.substr(0, HTTP2Preface.size()))) {
    return TPreface::None;
  }
  return seen.size() < HTTP2Preface.size() ? TPreface::Partial : TPreface::Whole;
}

// The stream goes to an HTTP/2 connection with what was read; this one
// ends without touching it again. Its client's connection count goes
// with it, to be counted there.
template <class TStream>
void THTTPConnection<TStream>::HandOverToHTTP2() {
  if constexpr (HTTP2ServedOn<TStream>) {
    FPeer.HandOver();
    const auto data = FBuffer.data();
    StartHTTP2ConnectionOn(std::move(FStream), {static_cast<const char*>(data.data()), data.size()}, FRegistry,
                           FPeer.GetIP());
    FBuffer.clear();
  }
  FTimer.cancel();
  FPhase = TPhase::Closed;
}

// Between requests: drops the empty lines a client may send before a
// request line (as after a body, an extra CRLF). False when no byte of a
// request is there yet, or only the CR of another empty line.
template <class TStream>
bool THTTPConnection<TStream>::SkipBlankLines() {
  for (;;) {
    const auto data = FBuffer.data();
    const auto* bytes = static_cast<const char*>(data.data());
    if (data.size() == 0 || bytes[0] != '\r') {
      return data.size() != 0;
    }
    if (data.size() == 1) {
      return false;
    }
    if (bytes[1] != '\n') {
      return true;
    }
    FBuffer.consume(2);
  }
}

// The parser waits for the end of a chunk line or of the trailer section:
// what it left in the buffer is checked against their limits, and more is
// read only when they hold.
template <class TStream>
void THTTPConnection<TStream>::ReadMoreChunkFraming() {
  const auto& limits = FRegistry.GetLimits();
  const auto data = FBuffer.data();
  if (auto fault = CheckPendingChunkFraming({static_cast<const char*>(data.data()), data.size()},
                                            limits.ChunkLineLimit, limits.HeaderLimit)) {
    Fail(*fault);
    return;
  }
  if (HoldChunkedBody()) {
    StartRead();
  }
}

// One parser step while the header is incomplete. False when the request
// failed and the connection answered it.
template <class TStream>
bool THTTPConnection<TStream>::ParseHeaderStep(bool& aNeedMore) {
  namespace http = boost::beast::http;
  const auto& limits = FRegistry.GetLimits();
  boost::beast::error_code error;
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
    // Beast waits for the CRLF CRLF that ends the header: a line ended by a
    // bare LF is refused now rather than at the deadline.
    const auto pending = FBuffer.data();
    if (auto fault = FindBareLineFeed({static_cast<const char*>(pending.data()), pending.size()})) {
      Fail(*fault);
      return false;
    }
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
  if (FConnectionRefused) {
    Fail(FPeer.ConnectionsFault());
    return false;
  }
  FParser->eager(true);
  if (!FParser->is_done()) {
    // The declared length counts from now, so that bodies that have only
    // begun to arrive cannot pass the budget together; twice, since the
    // call made of it holds about as much again while it builds its answer.
    // A body that came whole with its header is read at once and not counted.
    if (const auto length = FParser->content_length(); length && *length > FBuffer.size()) {
      const auto held = 2 * static_cast<std::size_t>(*length);
      if (!FRegistry.TryHold(held)) {
        Fail({THTTPProtocolError::MemoryBusy, FRegistry.BudgetMessage()});
        return false;
      }
      FHeldBody = held;
    }
    SetReadBudget(limits.BodyDeadline, THTTPRefusal::BodyDeadline);
    if (FParser->GetVersion() >= 11 &&
        boost::beast::iequals(FParser->GetRequest().GetHeader("expect"), "100-continue")) {
      QueueContinue();
    }
  }
  return true;
}

// Waits for the next request with the buffer as large as earlier requests
// made it, IdleReadChunk at least. Should no request come within
// HTTPIdleParkAfter, the connection parks (OnTimer) and gives it back.
template <class TStream>
void THTTPConnection<TStream>::WaitForRequest() {
  StartRead(std::max(IdleReadChunk, FBuffer.capacity()));
  if (HTTPIdleParkAfter) {
    FParkAt = *FReadDeadline - FReadBudget + *HTTPIdleParkAfter;
    WatchDeadlines();
  }
}

// Parking: the idle read is cancelled, and once it has ended (OnRead) the
// buffer is given back and the connection waits for readability alone.
template <class TStream>
void THTTPConnection<TStream>::Park() {
  FParkAt.reset();
  FParking = true;
  boost::beast::error_code ignored;
  FStream.cancel(ignored);
}

template <class TStream>
void THTTPConnection<TStream>::WaitParked() {
  FBuffer.shrink_to_fit();
  FReadPending = true;
  FStream.async_wait(TStream::wait_read,
                     boost::beast::bind_front_handler(&THTTPConnection::OnReadable, this->shared_from_this()));
}

// A parked connection's client sent something, or the wait ended: the bytes
// are read at once, with the stage's deadline as it was.
template <class TStream>
void THTTPConnection<TStream>::OnReadable(const boost::system::error_code& aError) {
  if (aError) {
    OnRead(aError, 0);
    return;
  }
  if (FPhase != TPhase::Closed) {
    StartRead(IdleReadChunk);
  }
}

template <class TStream>
void THTTPConnection<TStream>::StartRead(std::size_t aChunk) {
  if (!FReadDeadline) {
    FReadDeadline = TClock::now() + FReadBudget;
  }
  FReadPending = true;
  WatchDeadlines();
  // The rest of a body of declared length goes straight into the request,
  // once the buffer has given the parser what came before it.
  const auto room = FParser && FBuffer.size() == 0 ? FParser->BodyRoom() : boost::asio::mutable_buffer();
  FReadIntoBody = room.size() != 0;
  FStream.async_read_some(FReadIntoBody ? room : FBuffer.prepare(aChunk),
                          boost::beast::bind_front_handler(&THTTPConnection::OnRead, this->shared_from_this()));
}

template <class TStream>
void THTTPConnection<TStream>::OnRead(const boost::system::error_code& aError, std::size_t aBytes) {
  FReadPending = false;
  FParkAt.reset();
  const bool parking = std::exchange(FParking, false);
  switch (FPhase) {
    case TPhase::Closed:
      return;
    case TPhase::Lingering:
      if (aError) {
        EnterPhase(TPhase::Closed);
        return;
      }
      FBuffer.clear();
      StartRead();
      return;
    default:
      break;
  }
  if (aError == boost::asio::error::operation_aborted && FRegistry.IsStopping()) {
    CloseIfIdle();
    return;
  }
  if (aError == boost::asio::error::operation_aborted && parking) {
    WaitParked();
    return;
  }
  if (aError) {
    // End of stream or reset: no further request will come. Responses
    // still queued go out to a client that only shut down its sending side.
    EnterPhase(aError == boost::asio::error::eof && !FWrites.empty() ? TPhase::Draining : TPhase::Closed);
    return;
  }
  if (FReadIntoBody) {
    FParser->CommitBody(aBytes);
  } else {
    FBuffer.commit(aBytes);
  }
  Parse();
}

// Whether the responses waiting for the client are as many, or as large, as
// the connection lets wait: it then takes no further request.
template <class TStream>
bool THTTPConnection<TStream>::IsPipelineFull() const {
  const auto& limits = FRegistry.GetLimits();
  // Past the budget, the connections that hold answers take no further
  // request until theirs are written.
  return FWrites.size() >= limits.PipelineLimit || FUnsentBytes > limits.PipelineByteLimit ||
         (FUnsentBytes != 0 && FRegistry.IsBudgetSpent());
}

// Makes aHeld, a share of what this connection holds, count aBytes.
template <class TStream>
void THTTPConnection<TStream>::Hold(std::size_t& aHeld, std::size_t aBytes) {
  if (aBytes > aHeld) {
    FRegistry.Hold(aBytes - aHeld);
  } else {
    FRegistry.Release(aHeld - aBytes);
  }
  aHeld = aBytes;
}

// A chunked body counts as it grows (twice, as a declared one), before more
// of it is read. False when it would pass the budget: the request is refused.
template <class TStream>
bool THTTPConnection<TStream>::HoldChunkedBody() {
  if (!FParser->is_header_done() || !FParser->chunked()) {
    return true;
  }
  const std::size_t size = 2 * FParser->GetRequest().Body.size();
  if (size <= FHeldBody) {
    return true;
  }
  if (!FRegistry.TryHold(size - FHeldBody)) {
    Fail({THTTPProtocolError::MemoryBusy, FRegistry.BudgetMessage()});
    return false;
  }
  FHeldBody = size;
  return true;
}

template <class TStream>
void THTTPConnection<TStream>::HandleRequest() {
  TWebRequest request = std::move(FParser->GetRequest());
  const unsigned version = FParser->GetVersion();
  const bool headRequest = FParser->IsHeadRequest();
  bool keepAlive = FParser->keep_alive();
  FParser.reset();
  FRequestStarted = false;
  SetReadBudget(FRegistry.GetLimits().KeepAliveIdle, std::nullopt);
  FPeer.IdentifyClient(request);
  const TAsked asked{request.Method, request.PathInfo, request.ClientAddress,
                     AnswerCodingFor(request, FRegistry.GetLimits().Compression)};
  TWebResponse response;
  if (FRegistry.IsStopping()) {
    FRegistry.SetOwnAnswer(response, THTTPProtocolError::ServerStopping, "The server is stopping", request.PathInfo);
    keepAlive = false;
  } else {
    if (!Dispatch(request, response)) {
      return;  // a stop abandoned the call
    }
    // A stop that began while the handler ran ends the connection after this response.
    keepAlive = keepAlive && !FRegistry.IsStopping() && !response.CloseConnection;
  }
  Queue(std::move(response), version, keepAlive, headRequest, asked);
}

// Runs the handler within the client's share of the request threads. False
// when a stop abandoned the call: the connection is closed, the answer dropped.
template <class TStream>
bool THTTPConnection<TStream>::Dispatch(TWebRequest& aRequest, TWebResponse& aResponse) {
  THTTPClientCalls::TClient& client = FPeer.CallsOf(aRequest.ClientAddress, FProxiedClient);
  // Its answer would pass the budget that is spent already.
  if (FRegistry.IsBudgetSpent()) {
    FRegistry.SetOwnAnswer(aResponse, THTTPProtocolError::MemoryBusy, FRegistry.BudgetMessage(), aRequest.PathInfo);
    return true;
  }
  const std::size_t share = FRegistry.GetClientShare();
  if (!client.BeginCall(share)) {
    FRegistry.SetOwnAnswer(aResponse, THTTPProtocolError::ClientBusy, FRegistry.ClientShareMessage(), aRequest.PathInfo);
    return true;
  }
  auto& statistics = FRegistry.GetStatistics();
  statistics.CountCall(1);
  CallHandler(aRequest, aResponse);
  statistics.CountCall(-1);
  client.EndCall();
  return EndCall();
}

template <class TStream>
void THTTPConnection<TStream>::CallHandler(TWebRequest& aRequest, TWebResponse& aResponse) {
  // Release: a stop that abandons the call touches the stream after what
  // the strand did with it before.
  FCallState.store(TCallState::Running, std::memory_order_release);
  try {
    THTTPIoThreadPool::THandlerCall call;
    // Looked at again once the call counts as running: a stop that began
    // meanwhile has not seen it, so it must not run.
    if (FRegistry.IsStopping()) {
      FRegistry.SetOwnAnswer(aResponse, THTTPProtocolError::ServerStopping, "The server is stopping",
                             aRequest.PathInfo);
      return;
    }
    FRegistry.GetHandler().HandleRequest(aRequest, aResponse);
    FRegistry.SetCrossOrigin(aRequest, aResponse);
  } catch (...) {
    // The handler promises not to raise; a broken one must not take the
    // connection's thread down.
    FRegistry.SetOwnAnswer(aResponse, THTTPProtocolError::HandlerFailed, "The server failed while handling the request",
                           aRequest.PathInfo);
  }
}

// The path of the request being read, as far as it arrived: the parser's
// once it has read the request line, else the request line at the start of
// the buffer, which holds the whole header while the parser has taken none
// of it (a header too large to parse); empty when not even the request
// target is complete.
template <class TStream>
std::string THTTPConnection<TStream>::GetPathSoFar() const {
  if (FParser && FParser->HasRequestLine()) {
    return FParser->GetRequest().PathInfo;
  }
  if (FHeaderBytes != 0) {
    return {};
  }
  const auto data = FBuffer.data();
  return PathOfRequestLine({static_cast<const char*>(data.data()), data.size()});
}

// False when a stop abandoned the call that just returned; the connection
// is then closed.
template <class TStream>
bool THTTPConnection<TStream>::EndCall() {
  auto state = TCallState::Running;
  if (FCallState.compare_exchange_strong(state, TCallState::Idle, std::memory_order_acq_rel)) {
    return true;
  }
  while (FCallState.load(std::memory_order_acquire) != TCallState::Abandoned) {
    std::this_thread::yield();  // ForceClose is shutting the stream down
  }
  EnterPhase(TPhase::Closed);
  return false;
}

template <class TStream>
void THTTPConnection<TStream>::Fail(const THTTPRequestFault& aFault) {
  const unsigned version = FParser && FParser->is_header_done() ? FParser->GetVersion() : 11;
  const std::string method = FParser && FParser->HasRequestLine() ? FParser->GetRequest().Method : std::string();
  // A refused HEAD request's answer has no body either: the client would
  // read one as the start of the next response.
  const bool headRequest = FParser && FParser->HasRequestLine() && FParser->IsHeadRequest();
  const std::string path = GetPathSoFar();
  TWebResponse response;
  FRegistry.SetOwnAnswer(response, aFault.Error, aFault.Message, path);
  FParser.reset();
  Queue(std::move(response), version, false, headRequest, {method, path, FPeer.GetAddress()});
}

template <class TStream>
void THTTPConnection<TStream>::Queue(TWebResponse&& aResponse, unsigned aVersion, bool aKeepAlive,
                                     bool aHeadRequest, const TAsked& aAsked) {
  Hold(FHeldBody, 0);
  if (!aKeepAlive) {
    EnterPhase(TPhase::Draining);
  }
  // With others queued, a wait for the client is already outstanding and
  // the answer joins them; else it is written from the thread's buffer, and
  // queued only with what the client could not take at once.
  const bool writeNow = FWrites.empty();
  THTTPWireResponse& wire = writeNow ? ThreadResponse() : FWrites.emplace_back();
  SerializeResponse(std::move(aResponse), aVersion, aKeepAlive, aHeadRequest, aAsked.Coding, wire);
  const auto duration = TClock::now() - FRequestStart;
  FRegistry.GetStatistics().CountAnswer(duration);
  if (IHTTPExchangeObserver* observer = FRegistry.GetObserver()) {
    observer->OnExchange({aAsked.Method, aAsked.Path, aAsked.ClientAddress, aResponse, wire.Body.size(), duration,
                          aVersion >= 11 ? "HTTP/1.1" : "HTTP/1.0"});
  }
  if (!writeNow) {
    FUnsentBytes += wire.Header.size() + wire.Body.size();
    Hold(FHeldAnswers, FUnsentBytes);
    return;
  }
  std::size_t written = 0;
  switch (WriteSome(wire, written)) {
    case TWriteResult::Written:
      // The header's storage stays for the next answer; a body, which may
      // be large, does not.
      std::string().swap(wire.Body);
      if (FPhase == TPhase::Draining) {
        EnterPhase(TPhase::Lingering);
      }
      return;
    case TWriteResult::Blocked:
      FUnsentBytes = wire.Header.size() + wire.Body.size() - written;
      Hold(FHeldAnswers, FUnsentBytes);
      FWrites.push_back(std::move(wire));
      FWritten = written;
      WaitWritable();
      return;
    case TWriteResult::Failed:
      EnterPhase(TPhase::Closed);
      return;
  }
}

template <class TStream>
void THTTPConnection<TStream>::QueueContinue() {
  SerializeContinue(FWrites.emplace_back());
  FUnsentBytes += FWrites.back().Header.size();
  Hold(FHeldAnswers, FUnsentBytes);
  if (FWrites.size() == 1) {
    Flush();
  }
}

// Writes aResponse from its byte aWritten on without blocking, as far as the
// client's receive window lets it, and counts what went in aWritten.
template <class TStream>
auto THTTPConnection<TStream>::WriteSome(const THTTPWireResponse& aResponse, std::size_t& aWritten) -> TWriteResult {
  namespace net = boost::asio;
  const std::size_t total = aResponse.Header.size() + aResponse.Body.size();
  while (aWritten < total) {
    const std::size_t headerLeft = aResponse.Header.size() - std::min(aWritten, aResponse.Header.size());
    const std::size_t bodySent = aWritten - (aResponse.Header.size() - headerLeft);
    const std::array<net::const_buffer, 2> buffers{
        net::buffer(aResponse.Header.data() + aResponse.Header.size() - headerLeft, headerLeft),
        net::buffer(aResponse.Body.data() + bodySent, aResponse.Body.size() - bodySent)};
    boost::beast::error_code error;
    const std::size_t written = FStream.write_some(buffers, error);
    if (error == net::error::would_block || error == net::error::try_again) {
      return TWriteResult::Blocked;
    }
    if (error) {
      return TWriteResult::Failed;
    }
    aWritten += written;
  }
  return TWriteResult::Written;
}

// Waits for the client to take more of the queued responses.
template <class TStream>
void THTTPConnection<TStream>::WaitWritable() {
  FWriteDeadline = TClock::now() + FRegistry.GetLimits().ResponseDeadline;
  WatchDeadlines();
  FStream.async_wait(TStream::wait_write,
                     boost::beast::bind_front_handler(&THTTPConnection::OnWritable, this->shared_from_this()));
}

// Writes queued responses without blocking; waits for the client only when
// its receive window is full.
template <class TStream>
void THTTPConnection<TStream>::Flush() {
  while (!FWrites.empty()) {
    const auto& front = FWrites.front();
    const std::size_t before = FWritten;
    const TWriteResult result = WriteSome(front, FWritten);
    FUnsentBytes -= FWritten - before;
    Hold(FHeldAnswers, FUnsentBytes);
    if (result == TWriteResult::Blocked) {
      WaitWritable();
      return;
    }
    if (result == TWriteResult::Failed) {
      EnterPhase(TPhase::Closed);
      return;
    }
    FWrites.pop_front();
    FWritten = 0;
  }
  if (FPhase == TPhase::Draining) {
    EnterPhase(TPhase::Lingering);
  }
}

template <class TStream>
void THTTPConnection<TStream>::OnWritable(const boost::system::error_code& aError) {
  if (FPhase == TPhase::Closed) {
    return;
  }
  if (aError) {
    EnterPhase(TPhase::Closed);
    return;
  }
  Flush();
  if (FPhase == TPhase::Paused && !IsPipelineFull()) {
    EnterPhase(TPhase::Reading);
  }
}

// Keeps the timer at or before the nearest deadline of what the connection
// waits for (SetDeadlineTimer).
template <class TStream>
void THTTPConnection<TStream>::WatchDeadlines() {
  std::optional<TClock::time_point> nearest;
  if (FReadPending) {
    nearest = FParkAt && *FParkAt < *FReadDeadline ? FParkAt : FReadDeadline;
  }
  if (!FWrites.empty() && (!nearest || FWriteDeadline < *nearest)) {
    nearest = FWriteDeadline;
  }
  SetDeadlineTimer(FTimer, FTimerExpiry, nearest,
                   boost::beast::bind_front_handler(&THTTPConnection::OnTimer, this->shared_from_this()));
}

template <class TStream>
void THTTPConnection<TStream>::OnTimer(const boost::system::error_code& aError) {
  if (aError == boost::asio::error::operation_aborted) {
    return;  // moved earlier, or the connection closed
  }
  FTimerExpiry.reset();
  if (FPhase == TPhase::Closed) {
    return;
  }
  const auto now = TClock::now();
  const bool writeLate = !FWrites.empty() && FWriteDeadline <= now;
  const bool readLate = FReadPending && *FReadDeadline <= now;
  if (writeLate || readLate) {
    const auto refusal = writeLate ? std::optional(THTTPRefusal::ResponseDeadline) : FReadRefusal;
    if (refusal) FRegistry.GetStatistics().CountRefusal(*refusal);
    EnterPhase(TPhase::Closed);
    return;
  }
  if (FParkAt && *FParkAt <= now) {
    // A cancel would end a wait for writing too: such a connection stays as it is.
    if (FWrites.empty()) {
      Park();
    } else {
      FParkAt.reset();
    }
  }
  WatchDeadlines();
}

// StartHTTPConnection on a stream of the platform's.
template <class TStream>
void StartHTTPConnectionOn(TStream&& aStream, THTTPConnectionRegistry& aRegistry,
                           const boost::asio::ip::address& aPeer) {
  auto connection = std::make_shared<THTTPConnection<TStream>>(std::move(aStream), aRegistry, aPeer);
  connection->Start();
  // A stop that began meanwhile may have looked at the connections before it.
  if (aRegistry.IsStopping()) {
    connection->NotifyStopping();
  }
}
