// The threads of the HTTP server. Each lane is an io_context with one thread
// of its own; connections are spread over the lanes and their handlers run
// inline, so a fast request never changes threads. A monitor watches for
// lanes whose every thread has been stuck in one handler call (a method that
// blocks) and lends such a lane a helper thread, so that the lane's other
// connections keep being served. Helpers return to an idle pool once their
// lane has a free thread again and are reused from there; a helper idle for
// IdleRelease ends.
//
// The monitor looks every StuckAfter while handlers run. Once no handler
// call has begun or been in progress for IdleLooksBeforeSleep looks, it
// sleeps until the next call begins, so an idle server has no wake-ups at
// all. The call that wakes it pays one lock and one wake-up; every other
// call pays a store to its own thread's counter and a load of the monitor's
// flag, which only changes when the monitor falls asleep or wakes, so lanes
// never contend for it.
//
// Stopping joins every thread except those still inside a handler call: a
// call cannot be interrupted, so its thread is left to finish it. The lanes
// and everything the pool keeps alive belong to a state that each thread
// shares, so that state outlives the last such thread, which counts itself
// in TThreadsLeftRunning (framework/Process.End.h) until it ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/io_context.hpp>

class THTTPServerStatistics;

class THTTPIoThreadPool {
 public:
  static constexpr std::chrono::milliseconds DefaultStuckAfter{5};

  // Starts aLaneCount lanes with one thread each; helpers bring the total to
  // at most aMaxThreads. A lane counts as stuck after aStuckAfter in one
  // call; a helper idle for aIdleRelease ends. The lanes and the helpers,
  // alive and lent, are counted in aStatistics (when given) while the pool
  // runs; it must outlive the pool's last thread.
  THTTPIoThreadPool(std::size_t aLaneCount, std::size_t aMaxThreads,
                    std::chrono::milliseconds aIdleRelease = std::chrono::seconds(60),
                    std::chrono::milliseconds aStuckAfter = DefaultStuckAfter,
                    THTTPServerStatistics* aStatistics = nullptr);
  // Stops every lane and joins every thread that is not inside a handler
  // call; the others are left running (see above).
  ~THTTPIoThreadPool();
  THTTPIoThreadPool(const THTTPIoThreadPool&) = delete;
  THTTPIoThreadPool& operator=(const THTTPIoThreadPool&) = delete;

  // The lane for the next connection, round robin. Any thread.
  boost::asio::io_context& NextLane();
  // Threads currently serving lanes, helpers included.
  std::size_t GetServingThreadCount() const;
  // Threads alive, idle helpers included, the monitor not.
  std::size_t GetThreadCount() const;
  // True while the monitor sleeps until a handler call begins.
  bool IsMonitorAsleep() const;
  // Waits until no handler call runs on the pool's threads, or until
  // aDeadline; true when none runs. Handler calls that begin while it waits
  // count too.
  bool WaitUntilNoCalls(std::chrono::steady_clock::time_point aDeadline) const;
  // Keeps aObject until the last thread of the pool has ended and the lanes
  // are destroyed: what the lanes' handlers refer to.
  void KeepAlive(std::shared_ptr<const void> aObject);

  // Marks the calling thread as inside a handler call that may block for its
  // lifetime. Outside the pool's threads it does nothing.
  class THandlerCall {
   public:
    THandlerCall();
    ~THandlerCall();
    THandlerCall(const THandlerCall&) = delete;
    THandlerCall& operator=(const THandlerCall&) = delete;
  };

 private:
  class TState;
  struct TLane;
  struct TThread;

  // The pool thread running on this thread, if any.
  static thread_local TThread* CurrentThread;

  std::shared_ptr<TState> FState;
};
