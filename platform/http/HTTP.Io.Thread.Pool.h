// The threads of the HTTP server. Each lane is an io_context with one thread
// of its own; connections are spread over the lanes and their handlers run
// inline, so a fast request never changes threads. A monitor watches for
// lanes whose every thread has been stuck in one handler call (a method that
// blocks) and lends such a lane a helper thread, so that the lane's other
// connections keep being served. Helpers return to an idle pool once their
// lane has a free thread again and are reused from there.
//
// The monitor looks every StuckAfter while handlers run. Once no handler
// call has begun or been in progress for IdleLooksBeforeSleep looks, it
// sleeps until the next call begins, so an idle server has no wake-ups at
// all. The call that wakes it pays one lock and one wake-up; every other
// call pays a store to its own thread's counter and a load of the monitor's
// flag, which only changes when the monitor falls asleep or wakes, so lanes
// never contend for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

class THTTPIoThreadPool {
 public:
  // Starts aLaneCount lanes with one thread each; helpers bring the total to
  // at most aMaxThreads. A lane counts as stuck after aStuckAfter in one call.
  THTTPIoThreadPool(std::size_t aLaneCount, std::size_t aMaxThreads,
                    std::chrono::milliseconds aStuckAfter = std::chrono::milliseconds(5));
  // Stops every lane and joins every thread.
  ~THTTPIoThreadPool();
  THTTPIoThreadPool(const THTTPIoThreadPool&) = delete;
  THTTPIoThreadPool& operator=(const THTTPIoThreadPool&) = delete;

  // The lane for the next connection, round robin. Any thread.
  boost::asio::io_context& NextLane();
  // Threads currently serving lanes, helpers included.
  std::size_t GetServingThreadCount() const;
  // True while the monitor sleeps until a handler call begins.
  bool IsMonitorAsleep() const { return FMonitorAsleep.load(); }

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
  struct TLane;
  struct TThread;

  // While the monitor polls, a server that serves more than a few requests
  // a second keeps it awake: no call then pays for a wake-up.
  static constexpr std::size_t IdleLooksBeforeSleep = 20;
  // The pool thread running on this thread, if any.
  static thread_local TThread* CurrentThread;

  void BeginCall(TThread& aThread);
  void WakeMonitor();
  void RunBase(TThread& aThread);
  void RunHelper(TThread& aThread);
  bool TryRetire(TThread& aThread);
  void Monitor();
  bool LookAtLanes();
  bool AnyCallSinceLastLook() const;
  void LendHelper(TLane& aLane);
  void Stop();

  std::vector<std::unique_ptr<TLane>> FLanes;
  std::list<TThread> FThreads;  // guarded by FMutex; never shrinks while running
  std::size_t FMaxThreads;
  std::chrono::milliseconds FStuckAfter;
  std::atomic<std::size_t> FNextLane{0};
  // True while the monitor sleeps until a call begins. On a line of its
  // own: FNextLane changes with every connection.
  alignas(64) std::atomic<bool> FMonitorAsleep{false};
  mutable std::mutex FMutex;
  std::condition_variable FMonitorWake;
  std::size_t FServingThreads = 0;  // guarded by FMutex
  bool FStopping = false;           // guarded by FMutex
  std::thread FMonitor;
};
