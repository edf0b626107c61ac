// THTTP2Connection: the definitions of HTTP2.Connection.h, for the
// translation units that instantiate StartHTTP2ConnectionOn for a stream.
//
// Everything but the handler calls runs on the connection's strand: reads
// go into one buffer and through nghttp2_session_mem_recv; what the session
// has to send is gathered into one buffer and written without blocking, and
// only a client whose window is full gets a wait for writability (reading
// pauses meanwhile, so a client that does not read cannot make the
// connection hold more). One timer holds the nearest deadline: the
// preface's, the idle connection's, the blocked write's and each stream's.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http/HTTP.Connection.h"
#include "platform/http/HTTP.Io.Thread.Pool.h"
#include "platform/http/HTTP2.Connection.h"

template <class TStream>
class THTTP2Connection final : public THTTPConnectionBase,
                               public std::enable_shared_from_this<THTTP2Connection<TStream>> {
 public:
  THTTP2Connection(TStream&& aStream, THTTPConnectionRegistry& aRegistry, const boost::asio::ip::address& aPeer);
  ~THTTP2Connection() override;
  THTTP2Connection(const THTTP2Connection&) = delete;
  THTTP2Connection& operator=(const THTTP2Connection&) = delete;

  // Registers the connection and feeds it aAlreadyRead. Called once.
  void Start(std::string_view aAlreadyRead);
  void NotifyStopping() override;
  bool ForceClose() override;

 private:
  using TClock = std::chrono::steady_clock;
  using TTimer = boost::asio::basic_waitable_timer<TClock, boost::asio::wait_traits<TClock>,
                                                   typename TStream::executor_type>;
  static constexpr std::size_t ReadChunk = 16 * 1024;
  // What one write gathers from the session at most.
  static constexpr std::size_t WriteChunk = 64 * 1024;

  // One stream's request and answer. Shared with its call, which may
  // outlive the stream (a reset) or the connection's interest in it (a close).
  struct TExchange {
    std::int32_t Id = 0;
    TWebRequest Request;
    std::string Authority;
    bool HeadRequest = false;
    THTTPAnswerCoding Coding = THTTPAnswerCoding::Off;
    std::size_t HeaderBytes = 0;
    std::optional<THTTPRequestFault> Fault;  // found while the request arrived: answered by the server
    TClock::time_point Begin;
    // While the request arrives, while its answer waits for the client.
    std::optional<TClock::time_point> Deadline;
    std::optional<THTTPRefusal> DeadlineRefusal;
    bool Complete = false;  // the whole request is there
    bool Answered = false;  // its answer is submitted
    bool Open = true;       // nghttp2 still has the stream
    TWebResponse Response;
    std::string Body;  // of the answer
    std::size_t Sent = 0;
    std::size_t Held = 0;  // against the memory budget: the body read, then the answer
    // The answer's fields, alive until the session has sent them.
    std::vector<std::string> FieldText;
    std::vector<nghttp2_nv> Fields;
  };
  using TExchangePtr = std::shared_ptr<TExchange>;

  // nghttp2's callbacks, user data being the connection.
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* aFrame, void* aSelf);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* aFrame, const std::uint8_t* aName, std::size_t aNameLength,
                      const std::uint8_t* aValue, std::size_t aValueLength, std::uint8_t, void* aSelf);
  static int OnDataChunk(nghttp2_session*, std::uint8_t, std::int32_t aStreamId, const std::uint8_t* aData,
                         std::size_t aLength, void* aSelf);
  static int OnFrameReceived(nghttp2_session*, const nghttp2_frame* aFrame, void* aSelf);
  static int OnFrameSent(nghttp2_session*, const nghttp2_frame* aFrame, void* aSelf);
  static int OnStreamClose(nghttp2_session*, std::int32_t aStreamId, std::uint32_t, void* aSelf);
  static ssize_t ReadAnswer(nghttp2_session*, std::int32_t, std::uint8_t* aBuffer, std::size_t aLength,
                            std::uint32_t* aFlags, nghttp2_data_source* aSource, void*);

  TExchange* Find(std::int32_t aStreamId);
  void Receive(const char* aData, std::size_t aLength);
  void OnRequestHeaders(TExchange& aExchange, bool aEnded);
  void OnRequestComplete(TExchange& aExchange);
  bool SpendControlFrame();
  void Hold(TExchange& aExchange, std::size_t aBytes);
  void StartCalls();
  void StartCall(const TExchangePtr& aExchange);
  void RunCall(const TExchangePtr& aExchange, THTTPClientCalls::TClient& aClient);
  void OnCallDone(const TExchangePtr& aExchange);
  void AnswerOwn(TExchange& aExchange, const THTTPRequestFault& aFault);
  void Submit(TExchange& aExchange);
  void GoAway(std::uint32_t aErrorCode);
  void ReadIfWanted();
  void OnRead(const boost::system::error_code& aError, std::size_t aBytes);
  void Flush();
  void OnWritable(const boost::system::error_code& aError);
  void Linger();
  void Close();
  void WatchDeadlines();
  void OnTimer(const boost::system::error_code& aError);

  TStream FStream;
  TTimer FTimer;
  THTTPConnectionRegistry& FRegistry;
  nghttp2_session* FSession = nullptr;
  THTTPConnectionPeer FPeer;
  bool FConnectionRefused = false;  // the peer had all its connections open: its requests get 503
  bool FClosed = false;
  bool FLingering = false;
  bool FStopping = false;  // GOAWAY sent: no stream beyond the last one
  bool FPrefaceSeen = false;
  bool FFailed = false;  // the session broke off: what it has queued goes out, then the connection ends
  bool FReadPending = false;
  bool FWriteBlocked = false;
  bool FFlushPosted = false;  // a flush waits on the strand for the answers queued before it
  std::array<char, ReadChunk> FReadBuffer;
  std::string FOut;
  std::size_t FOutSent = 0;
  std::unordered_map<std::int32_t, TExchangePtr> FExchanges;
  // Complete requests waiting for one of the connection's calls to end.
  std::vector<TExchangePtr> FWaiting;
  // Calls running, on whatever thread; a stop that abandons them asks.
  std::atomic<std::size_t> FCalls{0};
  double FControlTokens = THTTP2Limits::ControlFrameBurst;
  TClock::time_point FControlRefilled;
  // The connection's own deadlines: the preface's, then the idle one's
  // while no stream is open; the blocked write's; the linger's.
  TClock::time_point FConnectionDeadline;
  std::optional<THTTPRefusal> FConnectionRefusal;
  TClock::time_point FWriteDeadline;
  std::optional<TClock::time_point> FTimerExpiry;
};

template <class TStream>
THTTP2Connection<TStream>::THTTP2Connection(TStream&& aStream, THTTPConnectionRegistry& aRegistry,
                                            const boost::asio::ip::address& aPeer)
    : FStream(std::move(aStream)), FTimer(FStream.get_executor()), FRegistry(aRegistry), FPeer(aRegistry, aPeer) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0 || nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    throw std::bad_alloc();
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &OnFrameReceived);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &OnFrameSent);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &OnStreamClose);
  nghttp2_option_set_max_continuations(option, THTTP2Limits::MaxContinuations);
  nghttp2_option_set_stream_reset_rate_limit(option, THTTP2Limits::ResetBurst, THTTP2Limits::ResetRate);
  nghttp2_option_set_max_outbound_ack(option, THTTP2Limits::MaxOutboundAcks);
  nghttp2_option_set_max_settings(option, THTTP2Limits::MaxSettingsEntries);
  // Closed streams are forgotten at once: a client cannot make the session keep them.
  nghttp2_option_set_no_closed_streams(option, 1);
  const int created = nghttp2_session_server_new2(&FSession, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) {
    throw std::bad_alloc();
  }
  const auto& limits = aRegistry.GetLimits();
  const std::array<nghttp2_settings_entry, 4> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, THTTP2Limits::MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, THTTP2Limits::StreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<std::uint32_t>(std::min<std::size_t>(limits.HeaderLimit, UINT32_MAX))},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  }};
  nghttp2_submit_settings(FSession, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  nghttp2_session_set_local_window_size(FSession, NGHTTP2_FLAG_NONE, 0, THTTP2Limits::ConnectionWindow);
}

template <class TStream>
THTTP2Connection<TStream>::~THTTP2Connection() {
  for (auto& [id, exchange] : FExchanges) {
    Hold(*exchange, 0);
  }
  for (auto& exchange : FWaiting) {
    Hold(*exchange, 0);
  }
  nghttp2_session_del(FSession);
}

template <class TStream>
void THTTP2Connection<TStream>::Start(std::string_view aAlreadyRead) {
  FConnectionRefused = !FPeer.Register(this->weak_from_this());
  FControlRefilled = TClock::now();
  FConnectionDeadline = FControlRefilled + FRegistry.GetLimits().HeaderDeadline;
  FConnectionRefusal = THTTPRefusal::HeaderDeadline;
  Receive(aAlreadyRead.data(), aAlreadyRead.size());
}

template <class TStream>
void THTTP2Connection<TStream>::NotifyStopping() {
  boost::asio::post(FStream.get_executor(), [self = this->shared_from_this()] {
    if (!self->FClosed) {
      self->GoAway(NGHTTP2_NO_ERROR);
      self->Flush();
    }
  });
}

template <class TStream>
bool THTTP2Connection<TStream>::ForceClose() {
  // The calls run off the strand, which is free to close the stream; their
  // answers find the connection closed when they return.
  boost::asio::post(FStream.get_executor(), [self = this->shared_from_this()] { self->Close(); });
  return FCalls.load() != 0;
}

template <class TStream>
auto THTTP2Connection<TStream>::Find(std::int32_t aStreamId) -> TExchange* {
  const auto found = FExchanges.find(aStreamId);
  return found == FExchanges.end() ? nullptr : found->second.get();
}

template <class TStream>
int THTTP2Connection<TStream>::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* aFrame, void* aSelf) {
  auto& self = *static_cast<THTTP2Connection*>(aSelf);
  if (aFrame->hd.type != NGHTTP2_HEADERS || aFrame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    return 0;  // trailers: their fields join nothing
  }
  auto exchange = std::make_shared<TExchange>();
  exchange->Id = aFrame->hd.stream_id;
  exchange->Begin = TClock::now();
  exchange->Deadline = exchange->Begin + self.FRegistry.GetLimits().HeaderDeadline;
  exchange->DeadlineRefusal = THTTPRefusal::HeaderDeadline;
  self.FExchanges.emplace(exchange->Id, std::move(exchange));
  return 0;
}

// Decoded sizes count, as SETTINGS_MAX_HEADER_LIST_SIZE counts them (32
// bytes a field beside name and value), so that a small block that
// decodes into a large list (an HPACK bomb) meets the limit too.
template <class TStream>
int THTTP2Connection<TStream>::OnHeader(nghttp2_session*, const nghttp2_frame* aFrame, const std::uint8_t* aName,
                                        std::size_t aNameLength, const std::uint8_t* aValue, std::size_t aValueLength,
                                        std::uint8_t, void* aSelf) {
  auto& self = *static_cast<THTTP2Connection*>(aSelf);
  TExchange* exchange = self.Find(aFrame->hd.stream_id);
  if (exchange == nullptr || exchange->Complete || exchange->Fault) {
    return 0;
  }
  const auto& limits = self.FRegistry.GetLimits();
  exchange->HeaderBytes += aNameLength + aValueLength + 32;
  if (exchange->HeaderBytes > limits.HeaderLimit) {
    exchange->Fault = ClassifyParserError(boost::beast::http::error::header_limit, limits.HeaderLimit, limits.BodyLimit);
    exchange->Request.Headers.clear();
    return 0;
  }
  const std::string_view name(reinterpret_cast<const char*>(aName), aNameLength);
  const std::string_view value(reinterpret_cast<const char*>(aValue), aValueLength);
  TWebRequest& request = exchange->Request;
  if (name == ":method") {
    request.Method = value;
  } else if (name == ":path") {
    SplitRequestTarget(value, request.PathInfo, request.Query);
  } else if (name == ":authority") {
    exchange->Authority = value;
  } else if (!name.starts_with(':')) {
    request.Headers.emplace_back(name, value);
  }
  return 0;
}

template <class TStream>
int THTTP2Connection<TStream>::OnDataChunk(nghttp2_session*, std::uint8_t, std::int32_t aStreamId,
                                           const std::uint8_t* aData, std::size_t aLength, void* aSelf) {
  auto& self = *static_cast<THTTP2Connection*>(aSelf);
  TExchange* exchange = self.Find(aStreamId);
  if (exchange == nullptr || exchange->Fault || exchange->Answered) {
    return 0;
  }
  const auto& limits = self.FRegistry.GetLimits();
  std::string& body = exchange->Request.Body;
  if (body.size() + aLength > limits.BodyLimit) {
    exchange->Fault = ClassifyParserError(boost::beast::http::error::body_limit, limits.HeaderLimit, limits.BodyLimit);
  } else if (!self.FRegistry.TryHold(2 * aLength)) {
    // Twice, as HTTP/1.1 counts a body: the call made of it holds as much again.
    exchange->Fault = THTTPRequestFault{THTTPProtocolError::MemoryBusy, self.FRegistry.BudgetMessage()};
  } else {
    exchange->Held += 2 * aLength;
    body.append(reinterpret_cast<const char*>(aData), aLength);
    return 0;
  }
  body.clear();
  self.Hold(*exchange, 0);
  self.OnRequestComplete(*exchange);
  return 0;
}

template <class TStream>
int THTTP2Connection<TStream>::OnFrameReceived(nghttp2_session* aSession, const nghttp2_frame* aFrame, void* aSelf) {
  auto& self = *static_cast<THTTP2Connection*>(aSelf);
  const bool ended = (aFrame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  bool control = false;
  switch (aFrame->hd.type) {
    case NGHTTP2_SETTINGS:
      if (!self.FPrefaceSeen) {
        self.FPrefaceSeen = true;
        self.FConnectionDeadline = TClock::now() + self.FRegistry.GetLimits().KeepAliveIdle;
        self.FConnectionRefusal.reset();
      }
      control = (aFrame->hd.flags & NGHTTP2_FLAG_ACK) == 0;
      break;
    case NGHTTP2_PING:
      control = (aFrame->hd.flags & NGHTTP2_FLAG_ACK) == 0;
      break;
    case NGHTTP2_PRIORITY:
    case NGHTTP2_RST_STREAM:
      control = true;
      break;
    case NGHTTP2_DATA:
      control = aFrame->hd.length == 0 && !ended;
      break;
    default:
      break;
  }
  if (control && !self.SpendControlFrame()) {
    nghttp2_session_terminate_session(aSession, NGHTTP2_ENHANCE_YOUR_CALM);
    return 0;
  }
  TExchange* exchange = self.Find(aFrame->hd.stream_id);
  if (exchange == nullptr) {
    return 0;
  }
  if (aFrame->hd.type == NGHTTP2_HEADERS && aFrame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    self.OnRequestHeaders(*exchange, ended);
  } else if (ended && (aFrame->hd.type == NGHTTP2_DATA || aFrame->hd.type == NGHTTP2_HEADERS)) {
    self.OnRequestComplete(*exchange);
  }
  return 0;
}

template <class TStream>
void THTTP2Connection<TStream>::OnRequestHeaders(TExchange& aExchange, bool aEnded) {
  const auto& limits = FRegistry.GetLimits();
  TWebRequest& request = aExchange.Request;
  aExchange.HeadRequest = request.Method == "HEAD";
  // The authority stands for Host, which an HTTP/2 request may leave out.
  if (!aExchange.Authority.empty() && request.GetHeader("host").empty()) {
    request.Headers.emplace_back("host", std::move(aExchange.Authority));
  }
  // Cookie fields may come split; the handler reads one.
  std::string cookies;
  std::erase_if(request.Headers, [&](const auto& aField) {
    if (aField.first != "cookie") return false;
    cookies.append(cookies.empty() ? "" : "; ").append(aField.second);
    return true;
  });
  if (!cookies.empty()) {
    request.Headers.emplace_back("cookie", std::move(cookies));
  }
  if (!aExchange.Fault) {
    // Checked as an HTTP/1.0 request: Host may be missing, and
    // Transfer-Encoding, which nghttp2 refuses already, is never there.
    aExchange.Fault = CheckRequestFraming(request, 10);
  }
  if (!aExchange.Fault) {
    const std::string_view declared = request.GetHeader("content-length");
    std::uint64_t length = 0;
    if (!declared.empty() && std::from_chars(declared.data(), declared.data() + declared.size(), length).ec ==
                                 std::errc() && length > limits.BodyLimit) {
      aExchange.Fault = ClassifyParserError(boost::beast::http::error::body_limit, limits.HeaderLimit, limits.BodyLimit);
    }
  }
  if (aExchange.Fault || aEnded) {
    OnRequestComplete(aExchange);
    return;
  }
  aExchange.Deadline = TClock::now() + limits.BodyDeadline;
  aExchange.DeadlineRefusal = THTTPRefusal::BodyDeadline;
}

template <class TStream>
void THTTP2Connection<TStream>::OnRequestComplete(TExchange& aExchange) {
  if (aExchange.Complete) {
    return;
  }
  aExchange.Complete = true;
  aExchange.Deadline.reset();
  if (aExchange.Fault) {
    AnswerOwn(aExchange, *aExchange.Fault);
    // A header list past the limit is how an HPACK bomb looks: the
    // connection ends once the answer is out.
    if (aExchange.Fault->Error == THTTPProtocolError::HeaderTooLarge) {
      GoAway(NGHTTP2_ENHANCE_YOUR_CALM);
    }
    return;
  }
  FWaiting.push_back(FExchanges.at(aExchange.Id));
  StartCalls();
}

template <class TStream>
bool THTTP2Connection<TStream>::SpendControlFrame() {
  const auto now = TClock::now();
  const double seconds = std::chrono::duration<double>(now - FControlRefilled).count();
  FControlRefilled = now;
  FControlTokens = std::min(THTTP2Limits::ControlFrameBurst, FControlTokens + seconds * THTTP2Limits::ControlFrameRate);
  if (FControlTokens < 1) {
    return false;
  }
  FControlTokens -= 1;
  return true;
}

template <class TStream>
void THTTP2Connection<TStream>::Hold(TExchange& aExchange, std::size_t aBytes) {
  if (aBytes > aExchange.Held) {
    FRegistry.Hold(aBytes - aExchange.Held);
  } else {
    FRegistry.Release(aExchange.Held - aBytes);
  }
  aExchange.Held = aBytes;
}

// Starts the waiting calls, as many as the connection may run at once.
template <class TStream>
void THTTP2Connection<TStream>::StartCalls() {
  std::size_t started = 0;
  while (started < FWaiting.size() && FCalls.load(std::memory_order_relaxed) < THTTP2Limits::MaxConcurrentStreams) {
    StartCall(FWaiting[started++]);
  }
  FWaiting.erase(FWaiting.begin(), FWaiting.begin() + static_cast<std::ptrdiff_t>(started));
}

template <class TStream>
void THTTP2Connection<TStream>::StartCall(const TExchangePtr& aExchange) {
  if (!aExchange->Open) {
    Hold(*aExchange, 0);
    return;  // reset while it waited
  }
  TWebRequest& request = aExchange->Request;
  FPeer.IdentifyClient(request);
  aExchange->Coding = AnswerCodingFor(request, FRegistry.GetLimits().Compression);
  if (FRegistry.IsStopping()) {
    AnswerOwn(*aExchange, {THTTPProtocolError::ServerStopping, "The server is stopping"});
  } else if (FConnectionRefused) {
    AnswerOwn(*aExchange, FPeer.ConnectionsFault());
    GoAway(NGHTTP2_NO_ERROR);
  } else if (FRegistry.IsBudgetSpent()) {
    AnswerOwn(*aExchange, {THTTPProtocolError::MemoryBusy, FRegistry.BudgetMessage()});
  } else {
    // The client of a trusted proxy's request is found for its call, which
    // runs off the strand and so holds it; the peer's own is the peer's.
    THTTPClientCalls::TClient proxied;
    THTTPClientCalls::TClient& client = FPeer.CallsOf(request.ClientAddress, proxied);
    THTTPClientCalls::TClient* const peerCalls = &client == &proxied ? nullptr : &client;
    FCalls.fetch_add(1);
    FRegistry.GetStatistics().CountCall(1);
    // On the lane's own executor rather than the strand: the calls of one
    // connection run beside each other and beside its reading and writing.
    boost::asio::post(FStream.get_executor().get_inner_executor(),
                      [self = this->shared_from_this(), aExchange, proxied = std::move(proxied), peerCalls]() mutable {
                        self->RunCall(aExchange, peerCalls != nullptr ? *peerCalls : proxied);
                        self->FRegistry.GetStatistics().CountCall(-1);
                        self->FCalls.fetch_sub(1);
                        boost::asio::post(self->FStream.get_executor(), [self, aExchange] { self->OnCallDone(aExchange); });
                      });
  }
}

// On a thread of the lane, off the strand: touches the exchange alone,
// which the strand leaves to the call until OnCallDone. The call counts
// against aClient's share of the request threads while it runs on one, as
// an HTTP/1.1 call does, and not while it waits in the lane's queue: a
// client's hundred streams of quick calls hold no more threads than its
// hundred connections would.
template <class TStream>
void THTTP2Connection<TStream>::RunCall(const TExchangePtr& aExchange, THTTPClientCalls::TClient& aClient) {
  TWebRequest& request = aExchange->Request;
  TWebResponse& response = aExchange->Response;
  if (!aClient.BeginCall(FRegistry.GetClientShare())) {
    FRegistry.SetOwnAnswer(response, THTTPProtocolError::ClientBusy, FRegistry.ClientShareMessage(), request.PathInfo);
    PrepareResponse(response, THTTPAnswerCoding::Off);
    return;
  }
  try {
    THTTPIoThreadPool::THandlerCall call;
    if (FRegistry.IsStopping()) {
      FRegistry.SetOwnAnswer(response, THTTPProtocolError::ServerStopping, "The server is stopping", request.PathInfo);
    } else {
      FRegistry.GetHandler().HandleRequest(request, response);
      FRegistry.SetCrossOrigin(request, response);
    }
  } catch (...) {
    FRegistry.SetOwnAnswer(response, THTTPProtocolError::HandlerFailed, "The server failed while handling the request",
                           request.PathInfo);
  }
  aClient.EndCall();
  // Coded here, so that the strand, which serves the connection's other
  // streams, does not wait for it.
  PrepareResponse(response, aExchange->Coding);
}

template <class TStream>
void THTTP2Connection<TStream>::OnCallDone(const TExchangePtr& aExchange) {
  if (FClosed || !aExchange->Open) {
    Hold(*aExchange, 0);  // closed or reset meanwhile: the answer is dropped
    if (FClosed) return;
  } else {
    Submit(*aExchange);
  }
  StartCalls();
  // The answers of calls that end together go out in one write: the flush
  // runs after the completions already queued on the strand.
  if (!std::exchange(FFlushPosted, true)) {
    boost::asio::post(FStream.get_executor(), [self = this->shared_from_this()] {
      self->FFlushPosted = false;
      if (self->FClosed) return;
      self->Flush();
      self->WatchDeadlines();
    });
  }
}

template <class TStream>
void THTTP2Connection<TStream>::AnswerOwn(TExchange& aExchange, const THTTPRequestFault& aFault) {
  FRegistry.SetOwnAnswer(aExchange.Response, aFault.Error, aFault.Message, aExchange.Request.PathInfo);
  PrepareResponse(aExchange.Response, THTTPAnswerCoding::Off);
  Submit(aExchange);
}

// Submits the prepared answer to the session, tells the statistics and the
// observer, and gives the client ResponseDeadline to take it.
template <class TStream>
void THTTP2Connection<TStream>::Submit(TExchange& aExchange) {
  TWebResponse& response = aExchange.Response;
  const auto status = static_cast<unsigned>(response.StatusCode);
  const bool bodyForbidden = status == 204 || status == 304;
  aExchange.Body = bodyForbidden ? std::string() : std::move(response.Content);
  auto& text = aExchange.FieldText;
  text.clear();
  text.reserve(6 + 2 * response.CustomHeaders.size());
  const auto add = [&](std::string aName, std::string aValue) {
    text.push_back(std::move(aName));
    text.push_back(std::move(aValue));
  };
  add(":status", std::to_string(status));
  add("date", std::string(HTTPDateNow()));
  if (!response.ContentType.empty()) {
    add("content-type", response.ContentType);
  }
  for (const auto& [name, value] : response.CustomHeaders) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char aChar) { return static_cast<char>(aChar >= 'A' && aChar <= 'Z' ? aChar + 32 : aChar); });
    // HTTP/2 has no connection-specific fields.
    if (!IsFramingField(lower) && lower != "keep-alive" && lower != "proxy-connection" && lower != "upgrade") {
      add(std::move(lower), value);
    }
  }
  if (!bodyForbidden) {
    add("content-length", std::to_string(aExchange.Body.size()));
  }
  auto& fields = aExchange.Fields;
  fields.clear();
  for (std::size_t index = 0; index < text.size(); index += 2) {
    fields.push_back({reinterpret_cast<std::uint8_t*>(text[index].data()),
                      reinterpret_cast<std::uint8_t*>(text[index + 1].data()), text[index].size(),
                      text[index + 1].size(), NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE});
  }
  const bool withBody = !aExchange.HeadRequest && !aExchange.Body.empty();
  nghttp2_data_provider provider{};
  provider.source.ptr = &aExchange;
  provider.read_callback = &ReadAnswer;
  const auto bodyBytes = aExchange.HeadRequest ? 0 : aExchange.Body.size();
  if (aExchange.HeadRequest) {
    std::string().swap(aExchange.Body);
  }
  nghttp2_submit_response(FSession, aExchange.Id, fields.data(), fields.size(), withBody ? &provider : nullptr);
  aExchange.Answered = true;
  Hold(aExchange, aExchange.Body.size());
  aExchange.Deadline = TClock::now() + FRegistry.GetLimits().ResponseDeadline;
  aExchange.DeadlineRefusal = THTTPRefusal::ResponseDeadline;
  const auto duration = TClock::now() - aExchange.Begin;
  FRegistry.GetStatistics().CountAnswer(duration);
  if (IHTTPExchangeObserver* observer = FRegistry.GetObserver()) {
    const TWebRequest& request = aExchange.Request;
    observer->OnExchange({request.Method, request.PathInfo,
                          request.ClientAddress.empty() ? std::string_view(FPeer.GetAddress()) : request.ClientAddress,
                          response, bodyBytes, duration, HTTP2Protocol});
  }
  if (response.CloseConnection) {
    GoAway(NGHTTP2_NO_ERROR);
  }
}

template <class TStream>
ssize_t THTTP2Connection<TStream>::ReadAnswer(nghttp2_session*, std::int32_t, std::uint8_t* aBuffer,
                                              std::size_t aLength, std::uint32_t* aFlags,
                                              nghttp2_data_source* aSource, void*) {
  auto& exchange = *static_cast<TExchange*>(aSource->ptr);
  const std::size_t count = std::min(aLength, exchange.Body.size() - exchange.Sent);
  std::memcpy(aBuffer, exchange.Body.data() + exchange.Sent, count);
  exchange.Sent += count;
  if (exchange.Sent == exchange.Body.size()) {
    *aFlags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(count);
}

// An answer that went out before its request ended: the rest of the
// request is not wanted.
template <class TStream>
int THTTP2Connection<TStream>::OnFrameSent(nghttp2_session* aSession, const nghttp2_frame* aFrame, void*) {
  if ((aFrame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
      (aFrame->hd.type == NGHTTP2_DATA || aFrame->hd.type == NGHTTP2_HEADERS) &&
      nghttp2_session_get_stream_remote_close(aSession, aFrame->hd.stream_id) == 0) {
    nghttp2_submit_rst_stream(aSession, NGHTTP2_FLAG_NONE, aFrame->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

template <class TStream>
int THTTP2Connection<TStream>::OnStreamClose(nghttp2_session*, std::int32_t aStreamId, std::uint32_t, void* aSelf) {
  auto& self = *static_cast<THTTP2Connection*>(aSelf);
  const auto found = self.FExchanges.find(aStreamId);
  if (found == self.FExchanges.end()) {
    return 0;
  }
  TExchange& exchange = *found->second;
  exchange.Open = false;
  // A call still running, or waiting, keeps what it holds until it ends.
  const bool called = exchange.Complete && !exchange.Answered;
  if (!called) {
    self.Hold(exchange, 0);
  }
  self.FExchanges.erase(found);
  if (self.FExchanges.empty()) {
    self.FConnectionDeadline = TClock::now() + self.FRegistry.GetLimits().KeepAliveIdle;
    self.FConnectionRefusal.reset();
  }
  return 0;
}

template <class TStream>
void THTTP2Connection<TStream>::GoAway(std::uint32_t aErrorCode) {
  if (FStopping) {
    return;
  }
  FStopping = true;
  nghttp2_submit_goaway(FSession, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(FSession), aErrorCode,
                        nullptr, 0);
}

template <class TStream>
void THTTP2Connection<TStream>::Receive(const char* aData, std::size_t aLength) {
  const auto consumed =
      nghttp2_session_mem_recv(FSession, reinterpret_cast<const std::uint8_t*>(aData), aLength);
  if (consumed < 0) {
    // The client broke the protocol or a limit of nghttp2's: the GOAWAY
    // goes out (unless nghttp2 queued one already), then the connection ends.
    const bool flood = consumed == NGHTTP2_ERR_FLOODED || consumed == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS;
    nghttp2_session_terminate_session(FSession, flood ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
    FStopping = true;
    FFailed = true;
  }
  Flush();
  ReadIfWanted();
  WatchDeadlines();
}

// Reads while the session wants to and nothing waits to be written: a
// client that does not take its answers is not read from either.
template <class TStream>
void THTTP2Connection<TStream>::ReadIfWanted() {
  if (FClosed || FReadPending || FWriteBlocked || (!FLingering && (FFailed || nghttp2_session_want_read(FSession) == 0))) {
    return;
  }
  FReadPending = true;
  FStream.async_read_some(boost::asio::buffer(FReadBuffer),
                          boost::beast::bind_front_handler(&THTTP2Connection::OnRead, this->shared_from_this()));
}

template <class TStream>
void THTTP2Connection<TStream>::OnRead(const boost::system::error_code& aError, std::size_t aBytes) {
  FReadPending = false;
  if (FClosed) {
    return;
  }
  if (aError) {
    Close();
    return;
  }
  if (FLingering) {
    ReadIfWanted();
    return;
  }
  Receive(FReadBuffer.data(), aBytes);
}

template <class TStream>
void THTTP2Connection<TStream>::Flush() {
  if (FClosed || FWriteBlocked || FLingering) {
    return;
  }
  for (;;) {
    if (FOutSent == FOut.size()) {
      FOut.clear();
      FOutSent = 0;
      while (FOut.size() < WriteChunk) {
        const std::uint8_t* data = nullptr;
        const auto length = nghttp2_session_mem_send(FSession, &data);
        if (length < 0) {
          Close();
          return;
        }
        if (length == 0) {
          break;
        }
        FOut.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
      }
      if (FOut.empty()) {
        break;
      }
    }
    boost::beast::error_code error;
    const std::size_t written =
        FStream.write_some(boost::asio::buffer(FOut.data() + FOutSent, FOut.size() - FOutSent), error);
    if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) {
      FWriteBlocked = true;
      FWriteDeadline = TClock::now() + FRegistry.GetLimits().ResponseDeadline;
      FStream.async_wait(TStream::wait_write,
                         boost::beast::bind_front_handler(&THTTP2Connection::OnWritable, this->shared_from_this()));
      WatchDeadlines();
      return;
    }
    if (error) {
      Close();
      return;
    }
    FOutSent += written;
  }
  // Everything is out; a session that broke off, or that wants neither to
  // read nor to write and has no answer to come (GOAWAY sent, its streams
  // done), has ended.
  if (FFailed || (nghttp2_session_want_read(FSession) == 0 && nghttp2_session_want_write(FSession) == 0 &&
                  FWaiting.empty() && FCalls.load() == 0)) {
    Linger();
  }
}

template <class TStream>
void THTTP2Connection<TStream>::OnWritable(const boost::system::error_code& aError) {
  FWriteBlocked = false;
  if (FClosed) {
    return;
  }
  if (aError) {
    Close();
    return;
  }
  Flush();
  ReadIfWanted();
  WatchDeadlines();
}

// The client gets Linger to read the last frames before the stream closes:
// what it still sends is read and dropped.
template <class TStream>
void THTTP2Connection<TStream>::Linger() {
  if (FLingering) {
    return;
  }
  FLingering = true;
  boost::beast::error_code error;
  FStream.shutdown(TStream::shutdown_send, error);
  if (error) {
    Close();
    return;
  }
  FConnectionDeadline = TClock::now() + FRegistry.GetLimits().Linger;
  FConnectionRefusal.reset();
  ReadIfWanted();
  WatchDeadlines();
}

template <class TStream>
void THTTP2Connection<TStream>::Close() {
  if (FClosed) {
    return;
  }
  FClosed = true;
  boost::beast::error_code ignored;
  FStream.close(ignored);
  FTimer.cancel();
}

template <class TStream>
void THTTP2Connection<TStream>::WatchDeadlines() {
  if (FClosed) {
    return;
  }
  std::optional<TClock::time_point> nearest;
  if (!FPrefaceSeen || FExchanges.empty() || FLingering) {
    nearest = FConnectionDeadline;
  }
  if (FWriteBlocked && (!nearest || FWriteDeadline < *nearest)) {
    nearest = FWriteDeadline;
  }
  for (const auto& [id, exchange] : FExchanges) {
    if (exchange->Deadline && (!nearest || *exchange->Deadline < *nearest)) {
      nearest = exchange->Deadline;
    }
  }
  SetDeadlineTimer(FTimer, FTimerExpiry, nearest,
                   boost::beast::bind_front_handler(&THTTP2Connection::OnTimer, this->shared_from_this()));
}

template <class TStream>
void THTTP2Connection<TStream>::OnTimer(const boost::system::error_code& aError) {
  if (aError == boost::asio::error::operation_aborted) {
    return;
  }
  FTimerExpiry.reset();
  if (FClosed) {
    return;
  }
  const auto now = TClock::now();
  auto& statistics = FRegistry.GetStatistics();
  if (FWriteBlocked && FWriteDeadline <= now) {
    statistics.CountRefusal(THTTPRefusal::ResponseDeadline);
    Close();
    return;
  }
  if ((!FPrefaceSeen || FExchanges.empty() || FLingering) && FConnectionDeadline <= now) {
    if (FConnectionRefusal) statistics.CountRefusal(*FConnectionRefusal);
    if (FLingering || !FPrefaceSeen) {
      Close();
      return;
    }
    // Idle past KeepAliveIdle: the client learns that nothing more is taken.
    GoAway(NGHTTP2_NO_ERROR);
    Flush();
  }
  for (const auto& [id, exchange] : FExchanges) {
    if (exchange->Deadline && *exchange->Deadline <= now) {
      exchange->Deadline.reset();
      statistics.CountRefusal(*exchange->DeadlineRefusal);
      nghttp2_submit_rst_stream(FSession, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
  }
  Flush();
  ReadIfWanted();
  WatchDeadlines();
}

template <class TStream>
void StartHTTP2ConnectionOn(TStream&& aStream, std::string_view aAlreadyRead, THTTPConnectionRegistry& aRegistry,
                            const boost::asio::ip::address& aPeer) {
  auto connection = std::make_shared<THTTP2Connection<TStream>>(std::move(aStream), aRegistry, aPeer);
  connection->Start(aAlreadyRead);
  // A stop that began meanwhile may have looked at the connections before it.
  if (aRegistry.IsStopping()) {
    connection->NotifyStopping();
  }
}
