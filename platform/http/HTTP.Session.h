// One HTTP connection: reads requests with the server's limits and deadlines,
// checks their framing, runs each through the web request handler on the
// connection's own strand and writes the responses back in order. Up to
// PipelineLimit responses may wait to be written before reading pauses.
//
// The fast path costs one read and one write system call per request:
// responses are written at once without blocking and only a client that
// stops reading gets an asynchronous write; one timer per connection holds
// the nearest deadline and is moved only when a deadline comes earlier.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "platform/http/HTTP.Bridge.Server.h"
#include "platform/http/HTTP.Message.Translation.h"
#include "platform/http/HTTP.Request.Framing.h"
#include "platform/http/HTTP.Request.Parser.h"

class THTTPSession;

// Every connection runs on a strand of its lane: helper threads may run the
// lane too. The concrete executor type spares each operation the cost of a
// type-erased one.
using THTTPExecutor = boost::asio::strand<boost::asio::io_context::executor_type>;
using THTTPSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, THTTPExecutor>;
using THTTPTimer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                     boost::asio::wait_traits<std::chrono::steady_clock>, THTTPExecutor>;

// What the sessions of one activation share: the request handler, the
// limits, the stopping flag and the list of live sessions, which the server
// walks when it stops.
class THTTPSessionRegistry {
 public:
  THTTPSessionRegistry(IWebRequestHandler& aHandler, const THTTPServerLimits& aLimits)
      : FHandler(aHandler), FLimits(aLimits) {}

  IWebRequestHandler& GetHandler() const { return FHandler; }
  const THTTPServerLimits& GetLimits() const { return FLimits; }
  bool IsStopping() const { return FStopping.load(std::memory_order_acquire); }
  void SetStopping() { FStopping.store(true, std::memory_order_release); }

  using TEntry = std::list<std::weak_ptr<THTTPSession>>::iterator;
  TEntry Add(std::weak_ptr<THTTPSession> aSession);
  void Remove(TEntry aEntry);
  // The sessions alive now.
  std::vector<std::shared_ptr<THTTPSession>> Snapshot();
  // True when every session has ended before aDeadline.
  bool WaitUntilEmpty(std::chrono::steady_clock::time_point aDeadline);
  void WaitUntilEmpty();

 private:
  IWebRequestHandler& FHandler;
  const THTTPServerLimits FLimits;
  std::atomic<bool> FStopping{false};
  std::mutex FMutex;
  std::condition_variable FEmptied;
  std::list<std::weak_ptr<THTTPSession>> FSessions;
};

class THTTPSession : public std::enable_shared_from_this<THTTPSession> {
 public:
  THTTPSession(THTTPSocket&& aSocket, THTTPSessionRegistry& aRegistry);
  ~THTTPSession();
  THTTPSession(const THTTPSession&) = delete;
  THTTPSession& operator=(const THTTPSession&) = delete;

  // Registers the session and starts reading. Called once, by the listener.
  void Start();
  // The server is stopping: an idle connection closes now, a busy one after
  // its pending responses (later requests get 503). Any thread.
  void NotifyStopping();
  // Closes the connection now. Any thread.
  void ForceClose();

 private:
  using TClock = std::chrono::steady_clock;

  void BeginRequest();
  void SetReadBudget(std::chrono::milliseconds aBudget);
  void Parse();
  bool ParseHeaderStep(bool& aNeedMore);
  void StartRead();
  void OnRead(const boost::system::error_code& aError, std::size_t aBytes);
  void HandleRequest();
  void Dispatch(TWebRequest& aRequest, TWebResponse& aResponse);
  void Fail(const THTTPRequestFault& aFault);
  void Queue(TWebResponse&& aResponse, unsigned aVersion, bool aKeepAlive, bool aHeadRequest);
  void QueueContinue();
  void Flush();
  void OnWritable(const boost::system::error_code& aError);
  void BeginLinger();
  void WatchDeadlines();
  void OnTimer(const boost::system::error_code& aError);
  void Close();

  THTTPSocket FSocket;
  THTTPTimer FTimer;
  THTTPSessionRegistry& FRegistry;
  std::optional<THTTPSessionRegistry::TEntry> FEntry;
  boost::beast::flat_buffer FBuffer;
  std::optional<THTTPRequestParser> FParser;
  THTTPObsFoldDetector FFoldDetector;
  std::size_t FHeaderBytes = 0;    // header bytes of the current request seen so far
  bool FRequestStarted = false;    // a byte of the current request has arrived
  bool FFirstRequest = true;
  bool FReading = false;           // a read is outstanding
  bool FWriting = false;           // waiting until the client takes more of a response
  bool FReadPaused = false;        // too many responses wait to be written
  bool FClosing = false;           // no further request is read
  bool FLingering = false;         // our side is shut down; draining what the client still sends
  bool FClosed = false;
  bool FTimerArmed = false;
  TClock::time_point FTimerExpiry;
  std::chrono::milliseconds FReadBudget{0};  // the time the current read phase may take
  bool FReadDeadlineFixed = false;           // FReadDeadline holds the current phase's deadline
  TClock::time_point FReadDeadline;          // while FReading
  TClock::time_point FWriteDeadline;  // while FWriting
  std::deque<THTTPWireResponse> FWrites;  // the front one is being written
  std::size_t FWritten = 0;               // bytes of the front one already sent
};
