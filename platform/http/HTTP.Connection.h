// One HTTP connection: reads requests with the server's limits and deadlines,
// checks their framing, tells each who its client is, runs it through the
// request handler on the connection's own strand and writes the responses
// back in order. Up to PipelineLimit responses, and PipelineByteLimit bytes
// of them, may wait to be written before reading pauses.
//
// The fast path costs one read and one write system call per request, and
// no allocation of the connection's own: responses are serialized into a
// buffer of the thread and written at once without blocking, and only a
// client that stops reading gets an asynchronous wait and a queue; one
// timer per connection holds the nearest deadline and is moved only when a
// deadline comes earlier. (The reactor tries each read at once before it
// waits, which after an answer mostly finds nothing: one more receive call
// a request, where a wait for readability would cost a control call on the
// poll set instead.)
//
// Between requests a connection holds no parser (one is made at a
// request's first byte), and a read buffer of IdleReadChunk bytes, or as
// many as a larger request made it grow to (by ReadChunk); the rest of a
// body of declared length is read straight into the request's Body
// (THTTPRequestParser::BodyRoom), never through that buffer. A connection
// that gets no request for HTTPIdleParkAfter parks: it gives its buffer back and
// waits for readability alone (which costs the poll set a control call, too
// much to pay on every request); the bytes are read once they are there.
// Parking changes no deadline.
//
// A connection is in one phase at a time; EnterPhase is the only place it
// changes, and it does what entering a phase takes:
//   Reading    requests are read and answered; the first phase.
//   Paused     PipelineLimit responses, or more than PipelineByteLimit
//              bytes of them, wait for the client: nothing is read until
//              enough is written to be within both again, then back to
//              Reading.
//   Draining   an answer ended the connection (Connection: close, a refused
//              request, a stop), or the client ended its sending side with
//              answers still queued: no further request is read; what is
//              queued is written.
//   Lingering  everything is written and our sending side is shut down; what
//              the client still sends is read and dropped for up to Linger.
//   Closed     the stream is closed; completions that arrive late end there.
// Reading <-> Paused; Reading -> Draining -> Lingering -> Closed (Draining
// only lasts while answers wait); any phase -> Closed on an error, a
// deadline or a forced stop.
//
// Two waits run beside the phase, independent of it and of each other: a
// read is outstanding (FReadPending) while the connection waits for the
// client's bytes, in Reading or Lingering; and a write waits for the client
// to take more exactly while responses are queued (FWrites not empty), in
// Reading, Paused or Draining. A client that stops reading thus blocks
// writes while its pipelined requests are still read, until PipelineLimit
// or PipelineByteLimit pauses reading.
//
// The client address is the peer's, taken from the accept once per
// connection; only for a peer among TrustedProxies does each request's
// X-Forwarded-For decide it (HTTP.Client.Address.h).
//
// A connection whose first bytes are the HTTP/2 preface is handed over, with
// its stream and those bytes, to an HTTP/2 connection (HTTP2.Connection.h),
// where the stream and the limits allow it.
//
// The connection is a template on its stream, so that tests can run it over
// a fake one (tests/platform/http/support/HTTP.Fake.Stream.h); the server uses
// a THTTPSocket (StartHTTPConnection). A stream offers what a non-blocking TCP socket does:
// get_executor, async_read_some, read_some (would_block when nothing is
// there), write_some (would_block when the client's window is full),
// async_wait(wait_read and wait_write), shutdown(shutdown_send), available,
// cancel and close. The member definitions are in HTTP.Connection.Impl.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "contracts/Cross.Origin.Contract.h"
#include "contracts/Web.Contract.h"
#include "platform/http/HTTP.Client.Address.h"
#include "platform/http/HTTP.Client.Calls.h"
#include "platform/http/HTTP.Message.Translation.h"
#include "platform/http/HTTP.Protocol.Error.h"
#include "platform/http/HTTP.Request.Framing.h"
#include "platform/http/HTTP.Request.Parser.h"
#include "platform/http/HTTP.Server.Limits.h"
#include "platform/http/HTTP.Server.Statistics.h"
#include "platform/http/HTTP2.Connection.h"

// How long a connection waits for its next request before it parks; none
// where it does not park. On Linux half a second. Not on Windows: there the
// parked wait is a zero-byte overlapped receive and the cancel before it
// another round of the completion port, which under Wine made a thousand
// connections served half as slow again, past their header deadline.
// Defined in HTTP.Connection.Posix.cpp and HTTP.Connection.Win32.cpp.
extern const std::optional<std::chrono::milliseconds> HTTPIdleParkAfter;

// Every connection runs on a strand of its lane: helper threads may run the
// lane too. The concrete executor type spares each operation the cost of a
// type-erased one.
using THTTPExecutor = boost::asio::strand<boost::asio::io_context::executor_type>;
using THTTPSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, THTTPExecutor>;

// Keeps a connection's one timer at or before aNearest, the nearest of its
// deadlines (none: nothing to wait for), aExpiry being where it is set now.
// Moving a deadline later costs nothing: the timer, when it fires early,
// only sets itself again; aHandler is its completion.
template <class TTimer, class THandler>
void SetDeadlineTimer(TTimer& aTimer, std::optional<std::chrono::steady_clock::time_point>& aExpiry,
                      std::optional<std::chrono::steady_clock::time_point> aNearest, THandler&& aHandler) {
  if (!aNearest || (aExpiry && *aExpiry <= *aNearest)) {
    return;
  }
  aExpiry = *aNearest;
  aTimer.expires_at(*aNearest);
  aTimer.async_wait(std::forward<THandler>(aHandler));
}

// What the registry, and the server through it, asks of a connection.
class THTTPConnectionBase {
 public:
  virtual ~THTTPConnectionBase() = default;
  // The server is stopping: an idle connection closes now, a busy one after
  // its pending responses (later requests get 503). Any thread.
  virtual void NotifyStopping() = 0;
  // Closes the connection now. A handler call still running on it is
  // abandoned: the client sees the connection end at once, and the call's
  // answer is discarded when it returns. True when such a call runs. Any
  // thread.
  virtual bool ForceClose() = 0;
};

// What the connections of one activation share: the request handler, the
// cross-origin policy, the limits, the trusted proxies, the stopping flag, the calls each client has
// running, what they count and whom they tell of each answer, and the list
// of live connections, which the server walks when it stops. A connection whose handler call a stop abandoned still uses it when
// the call returns: the server keeps it alive as long as its threads run.
class THTTPConnectionRegistry {
 public:
  // Raises EAppServerError when a trusted proxy is not an IP address.
  // aObserver and aCrossOrigin may be nullptr.
  THTTPConnectionRegistry(IWebRequestHandler& aHandler, const THTTPServerLimits& aLimits,
                          std::shared_ptr<THTTPServerStatistics> aStatistics, IHTTPExchangeObserver* aObserver,
                          std::shared_ptr<const ICrossOriginPolicy> aCrossOrigin = nullptr)
      : FHandler(aHandler),
        FStatistics(std::move(aStatistics)),
        FObserver(aObserver),
        FCrossOrigin(std::move(aCrossOrigin)),
        FLimits(aLimits),
        FClientAddresses(aLimits.TrustedProxies),
        FClientShare(aLimits.GetClientShare()) {}

  IWebRequestHandler& GetHandler() const { return FHandler; }
  THTTPServerStatistics& GetStatistics() const { return *FStatistics; }
  IHTTPExchangeObserver* GetObserver() const { return FObserver; }
  const THTTPServerLimits& GetLimits() const { return FLimits; }
  const THTTPClientAddressResolver& GetClientAddresses() const { return FClientAddresses; }
  // Makes aResponse the answer the server gives by itself to a request for
  // aPath (empty when not known): aError's status and JSON body (a stop's
  // answer at one of StopAnswers' paths: its body), and the cross-origin
  // headers the policy gives it. Counts a refusal of the request as such.
  void SetOwnAnswer(TWebResponse& aResponse, THTTPProtocolError aError, std::string_view aMessage,
                    std::string_view aPath) const;
  // Adds the cross-origin headers the policy gives the handler's answer.
  void SetCrossOrigin(const TWebRequest& aRequest, TWebResponse& aResponse) const {
    if (FCrossOrigin != nullptr) FCrossOrigin->ApplyToAnswer(aRequest, aResponse);
  }
  // Sequentially consistent, as is a handler call's start: a stop that looks
  // for calls in flight after setting it either sees a call, or the call
  // sees the stop.
  bool IsStopping() const { return FStopping.load(); }
  void SetStopping() { FStopping.store(true); }
  THTTPClientCalls& GetClientCalls() { return FClientCalls; }
  std::size_t GetClientShare() const { return FClientShare; }
  // The bytes all connections hold for their clients, against MemoryBudget.
  // Any thread. TryHold counts aBytes unless they would pass the budget.
  bool TryHold(std::size_t aBytes);
  void Hold(std::size_t aBytes) { FHeld.fetch_add(aBytes, std::memory_order_relaxed); }
  void Release(std::size_t aBytes) { FHeld.fetch_sub(aBytes, std::memory_order_relaxed); }
  // What a request that would pass the budget is answered.
  std::string BudgetMessage() const;
  // What a call past its client's share of the request threads is answered.
  std::string ClientShareMessage() const;
  bool IsBudgetSpent() const { return FHeld.load(std::memory_order_relaxed) >= FLimits.MemoryBudget; }
  std::size_t GetHeld() const { return FHeld.load(std::memory_order_relaxed); }

  using TEntry = std::list<std::weak_ptr<THTTPConnectionBase>>::iterator;
  TEntry Add(std::weak_ptr<THTTPConnectionBase> aConnection);
  void Remove(TEntry aEntry);
  // The connections alive now.
  std::vector<std::shared_ptr<THTTPConnectionBase>> Snapshot();
  // True when at most aCount connections are left before aDeadline.
  bool WaitUntilAtMost(std::size_t aCount, std::chrono::steady_clock::time_point aDeadline);

 private:
  IWebRequestHandler& FHandler;
  // Shared: a call that a stop abandoned still counts when it returns.
  const std::shared_ptr<THTTPServerStatistics> FStatistics;
  IHTTPExchangeObserver* const FObserver;
  // Shared for the same reason.
  const std::shared_ptr<const ICrossOriginPolicy> FCrossOrigin;
  const THTTPServerLimits FLimits;
  const THTTPClientAddressResolver FClientAddresses;
  const std::size_t FClientShare;
  std::atomic<bool> FStopping{false};
  std::atomic<std::size_t> FHeld{0};
  THTTPClientCalls FClientCalls;
  std::mutex FMutex;
  std::condition_variable FRemoved;
  std::list<std::weak_ptr<THTTPConnectionBase>> FConnections;
};

// What a connection is to the server and to its peer while it holds the
// stream: listed among the live connections and counted as one, and, unless
// the peer is a trusted proxy, counted among its peer's connections against
// MaxConnectionsPerClient. The HTTP/1.1 and HTTP/2 connections, and the TLS
// handshake before either, each hold one; it is undone when they go.
class THTTPConnectionPeer {
 public:
  THTTPConnectionPeer(THTTPConnectionRegistry& aRegistry, const boost::asio::ip::address& aPeer);
  ~THTTPConnectionPeer();
  THTTPConnectionPeer(const THTTPConnectionPeer&) = delete;
  THTTPConnectionPeer& operator=(const THTTPConnectionPeer&) = delete;

  // Lists aConnection and counts it. False when its peer already has as
  // many connections open as one client may: the connection is listed all
  // the same, and refuses what it is asked.
  bool Register(std::weak_ptr<THTTPConnectionBase> aConnection);
  // Gives the peer's count up to whoever takes the stream over, which
  // counts it again.
  void HandOver();
  // The peer, as TWebRequest::ClientAddress writes it.
  const std::string& GetAddress() const { return FAddress; }
  const boost::asio::ip::address& GetIP() const { return FIP; }
  // Sets aRequest.ClientAddress: the peer, or for a trusted proxy whom its
  // X-Forwarded-For names (HTTP.Client.Address.h).
  void IdentifyClient(TWebRequest& aRequest) const;
  // The calls of aAddress's client: the peer's own, or else aOther, found
  // for aAddress when it was found for another one (a trusted proxy's).
  THTTPClientCalls::TClient& CallsOf(std::string_view aAddress, THTTPClientCalls::TClient& aOther);
  // Why a request on a connection past its peer's share is refused.
  THTTPRequestFault ConnectionsFault() const;

 private:
  THTTPConnectionRegistry& FRegistry;
  const boost::asio::ip::address FIP;
  const std::string FAddress;
  const bool FTrustedProxy;
  std::optional<THTTPConnectionRegistry::TEntry> FEntry;
  THTTPClientCalls::TClient FClient;
  bool FCounted = false;  // FClient counts the connection
};

template <class TStream>
class THTTPConnection final : public THTTPConnectionBase,
                              public std::enable_shared_from_this<THTTPConnection<TStream>> {
 public:
  // aStream is connected and, for a socket, non-blocking; aPeer is the
  // address at its other end.
  THTTPConnection(TStream&& aStream, THTTPConnectionRegistry& aRegistry, const boost::asio::ip::address& aPeer);
  ~THTTPConnection() override;
  THTTPConnection(const THTTPConnection&) = delete;
  THTTPConnection& operator=(const THTTPConnection&) = delete;

  // Registers the connection and starts reading. Called once, by whoever
  // accepted it.
  void Start();
  void NotifyStopping() override;
  bool ForceClose() override;

 private:
  using TClock = std::chrono::steady_clock;
  using TTimer = boost::asio::basic_waitable_timer<TClock, boost::asio::wait_traits<TClock>,
                                                   typename TStream::executor_type>;
  enum class TPhase { Reading, Paused, Draining, Lingering, Closed };
  // Where the handler call stands, for a stop that abandons it from another
  // thread: Running while the handler runs; Abandoning while ForceClose
  // shuts the stream down under it, Abandoned once it has.
  enum class TCallState : std::uint8_t { Idle, Running, Abandoning, Abandoned };

  // Bytes asked of the stream per read: between requests, at least enough
  // for a short request whole; within a request that needs more, a larger
  // share.
  static constexpr std::size_t IdleReadChunk = 256;
  static constexpr std::size_t ReadChunk = 16 * 1024;
  // The shortest last chunk of a chunked body: "0\r\n\r\n".
  static constexpr std::size_t LastChunkBytes = 5;
  // The answer of a request on this thread, serialized while it is written;
  // only one that the client cannot take at once is moved to FWrites.
  static THTTPWireResponse& ThreadResponse();

  // Who asked what, for the observer of the answer.
  struct TAsked {
    std::string_view Method;
    std::string_view Path;
    std::string_view ClientAddress;
    THTTPAnswerCoding Coding = THTTPAnswerCoding::Off;
  };

  void EnterPhase(TPhase aPhase);
  void BeginRequest();
  enum class TPreface { None, Partial, Whole };
  TPreface FindPreface() const;
  void HandOverToHTTP2();
  // aRefusal: what the deadline's passing counts as; none for the waits
  // that may end a connection in the normal course (keep-alive, linger).
  void SetReadBudget(std::chrono::milliseconds aBudget, std::optional<THTTPRefusal> aRefusal);
  void Parse();
  bool SkipBlankLines();
  bool ParseHeaderStep(bool& aNeedMore);
  void ReadMoreChunkFraming();
  void WaitForRequest();
  void Park();
  void WaitParked();
  void OnReadable(const boost::system::error_code& aError);
  void StartRead(std::size_t aChunk = ReadChunk);
  void OnRead(const boost::system::error_code& aError, std::size_t aBytes);
  void CloseIfIdle();
  bool IsPipelineFull() const;
  // Counts what the connection holds now for its client against the budget.
  void Hold(std::size_t& aHeld, std::size_t aBytes);
  bool HoldChunkedBody();
  void HandleRequest();
  bool Dispatch(TWebRequest& aRequest, TWebResponse& aResponse);
  void CallHandler(TWebRequest& aRequest, TWebResponse& aResponse);
  bool EndCall();
  std::string GetPathSoFar() const;
  void Fail(const THTTPRequestFault& aFault);
  void Queue(TWebResponse&& aResponse, unsigned aVersion, bool aKeepAlive, bool aHeadRequest, const TAsked& aAsked);
  void QueueContinue();
  enum class TWriteResult { Written, Blocked, Failed };
  TWriteResult WriteSome(const THTTPWireResponse& aResponse, std::size_t& aWritten);
  void WaitWritable();
  void Flush();
  void OnWritable(const boost::system::error_code& aError);
  void WatchDeadlines();
  void OnTimer(const boost::system::error_code& aError);

  TStream FStream;
  TTimer FTimer;
  THTTPConnectionRegistry& FRegistry;
  THTTPConnectionPeer FPeer;
  TPhase FPhase = TPhase::Reading;
  bool FReadPending = false;
  bool FReadIntoBody = false;  // the outstanding read fills the body's room (THTTPRequestParser::BodyRoom)
  std::atomic<TCallState> FCallState{TCallState::Idle};
  // The client of the latest call of a trusted proxy, for its share of the
  // request threads (a peer's own calls count with FPeer's).
  THTTPClientCalls::TClient FProxiedClient;
  bool FConnectionRefused = false;  // the peer had all its connections open: its request gets 503
  // What this connection holds against the budget: the body being read (or
  // the length its header declared) and the answers not yet written.
  std::size_t FHeldBody = 0;
  std::size_t FHeldAnswers = 0;
  // The bytes read and not yet parsed.
  boost::beast::flat_buffer FBuffer;
  // From a request's first byte to its answer; none between requests.
  std::unique_ptr<THTTPRequestParser> FParser;
  THTTPObsFoldDetector FFoldDetector;
  std::size_t FHeaderBytes = 0;  // header bytes of the current request seen so far
  bool FBodyNeedsMore = false;   // the parser asked for more of the body than the buffer held
  bool FRequestStarted = false;  // a byte of the current request has arrived
  // No request has begun yet, and the client may speak HTTP/2 on this
  // stream: its first bytes may be the preface.
  bool FMayBeHTTP2 = false;
  // When the request's first byte arrived; its answer reads the clock again,
  // for the request's duration. These are the only clock reads of a request
  // that arrives whole.
  TClock::time_point FRequestStart;
  // Deadlines. Each stage of reading (the wait for a request, its header,
  // its body, the linger) has a budget; its deadline is fixed at the
  // stage's first read, so that a request that arrives whole costs no clock
  // read for it.
  std::chrono::milliseconds FReadBudget{0};
  std::optional<THTTPRefusal> FReadRefusal;  // what the read deadline's passing counts as
  std::optional<TClock::time_point> FReadDeadline;  // empty until the stage's first read
  TClock::time_point FWriteDeadline;                // while responses are queued
  std::optional<TClock::time_point> FTimerExpiry;   // while the timer is armed
  std::optional<TClock::time_point> FParkAt;        // while the read for the next request waits
  bool FParking = false;  // the read for the next request is being cancelled, to park
  // The responses not yet written; the front one is being written. Empty
  // unless the client is slower than its answers: a list, which holds
  // nothing while empty.
  std::list<THTTPWireResponse> FWrites;
  std::size_t FWritten = 0;      // bytes of the front one already sent
  std::size_t FUnsentBytes = 0;  // bytes of all of them not yet sent
};

// Serves an accepted socket on the executor it runs on, on the stream of
// this platform: on Linux one whose reads track readiness
// (HTTP.Readiness.Socket.Posix.h), on Windows the socket itself. Defined in
// HTTP.Connection.Posix.cpp and HTTP.Connection.Win32.cpp.
void StartHTTPConnection(THTTPSocket&& aSocket, THTTPConnectionRegistry& aRegistry,
                         const boost::asio::ip::address& aPeer);
