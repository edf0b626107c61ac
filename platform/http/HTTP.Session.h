// One HTTP connection: reads requests with the server's limits and deadlines,
// checks their framing, runs each through the web request handler on the
// connection's own strand and writes the responses back in order. Up to
// PipelineLimit responses may wait to be written before reading pauses.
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

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/http/HTTP.Bridge.Server.h"
#include "platform/http/HTTP.Message.Translation.h"
#include "platform/http/HTTP.Request.Framing.h"

class THTTPSession;

// What the sessions of one activation share: the limits, the stopping flag
// and the list of live sessions, which the server walks when it stops.
class THTTPSessionRegistry {
 public:
  explicit THTTPSessionRegistry(const THTTPServerLimits& aLimits) : FLimits(aLimits) {}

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
  const THTTPServerLimits FLimits;
  std::atomic<bool> FStopping{false};
  std::mutex FMutex;
  std::condition_variable FEmptied;
  std::list<std::weak_ptr<THTTPSession>> FSessions;
};

class THTTPSession : public std::enable_shared_from_this<THTTPSession> {
 public:
  // aSocket's executor must be a strand: helper threads may run the lane.
  THTTPSession(boost::asio::ip::tcp::socket&& aSocket, THTTPSessionRegistry& aRegistry);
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
  void Parse();
  bool ParseHeaderStep(bool& aNeedMore);
  void StartRead();
  void OnRead(const boost::system::error_code& aError, std::size_t aBytes);
  void HandleRequest();
  void Dispatch(TWebRequest& aRequest, TWebResponse& aResponse);
  void Fail(const THTTPRequestFault& aFault);
  void Queue(TWebResponse&& aResponse, unsigned aVersion, bool aKeepAlive, bool aHeadRequest);
  void QueueContinue();
  void DoWrite();
  void OnWrite(const boost::system::error_code& aError, std::size_t aBytes);
  void BeginLinger();
  void Close();

  boost::beast::tcp_stream FStream;
  THTTPSessionRegistry& FRegistry;
  std::optional<THTTPSessionRegistry::TEntry> FEntry;
  boost::beast::flat_buffer FBuffer;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> FParser;
  THTTPObsFoldDetector FFoldDetector;
  std::size_t FHeaderBytes = 0;    // header bytes of the current request seen so far
  bool FRequestStarted = false;    // a byte of the current request has arrived
  bool FFirstRequest = true;
  bool FReading = false;           // a read is outstanding
  bool FReadPaused = false;        // too many responses wait to be written
  bool FClosing = false;           // no further request is read
  bool FLingering = false;         // our side is shut down; draining what the client still sends
  bool FClosed = false;
  TClock::time_point FReadDeadline;
  std::deque<std::unique_ptr<THTTPResponseMessage>> FWrites;
};
